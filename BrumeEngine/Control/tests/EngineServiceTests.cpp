// The engine service's commands over fake collaborators: admission against the 64 slots, the reply of each
// command, the failure forms and their cut, stopping, a service that went away, and the XPC reply forms.
#include "ControlTestSupport.hpp"

#include <Control/EngineReplyForm.hpp>

#include <BrumeCore/TextRules.hpp>

namespace brume::test {
namespace {

using Command = EngineCommand;
using Direction = AudioDirection;

// The UUID is parsed once into a function-local static and every call returns a reference to that
// same object, so the node placed in a command equals the one checked afterwards. The dereference
// relies on the literal being well formed.
const UUID& node() {
    static const UUID id = *UUID::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    return id;
}

// The gate holds the first apply, so none of the 64 admitted commands can finish before
// gate->open(). The refusals checked in between depend on that: if the first command could
// complete early, its slot would come back and the 65th might be admitted.
TEST(Admission, SixtyFourLatchedCommandsThenTheNextIsRefusedAtOnce) {
    ServiceWorld world;
    auto gate = std::make_shared<Latch>();
    world.input->gateApply(gate);

    // The first command's reply handler tries to admit one more: its own slot is not back yet.
    ReplyBox fromFirstReply;
    std::vector<std::unique_ptr<ReplyBox>> boxes;
    for (int i = 0; i < EngineService::commandSlots; ++i) {
        boxes.push_back(std::make_unique<ReplyBox>());
        auto reply = boxes.back()->handler();
        if (i == 0) {
            // The original handler is copied into record because reply itself is being replaced
            // here. The nested status is sent before record runs, so once the first box has its
            // outcome the nested command has already been asked for.
            reply = [&, record = reply](EngineCommandOutcome outcome) {
                world.service->send(envelope(Command::status()), fromFirstReply.handler());
                record(std::move(outcome));
            };
        }
        // A UID numbered per command makes each apply recognisable in the coordinator's call list,
        // from "apply mic-0" to "apply mic-63", which is what lets the end of the test check the
        // order.
        world.service->send(envelope(Command::activate(transaction(Direction::input, "mic-" + std::to_string(i)))),
                            reply);
    }
    // Waiting for one thread at the gate makes certain that the first command is running and not
    // merely queued.
    gate->awaitWaiters(1);

    // A 65th is answered before send returns, on the caller's thread, and nothing of it runs.
    ReplyBox refused;
    world.service->send(envelope(Command::activate(transaction(Direction::input, "refused"))), refused.handler());
    ASSERT_TRUE(refused.arrived());
    EXPECT_EQ(refused.thread(), std::this_thread::get_id());
    EXPECT_EQ(errorOf(refused.wait()), "The engine command queue is full; try again.");
    // The version is checked before a slot is looked at.
    ReplyBox wrongVersion;
    // All 64 slots are still held here, so a slot check made first would answer with the
    // full-queue text. Getting the version text instead is what shows the order of the two checks.
    world.service->send(envelope(Command::activate(transaction(Direction::input, "v3")), 3), wrongVersion.handler());
    ASSERT_TRUE(wrongVersion.arrived());
    EXPECT_EQ(errorOf(wrongVersion.wait()), "Unsupported engine protocol version 3.");

    gate->open();
    for (const auto& box : boxes) {
        EXPECT_TRUE(eventOf(box->wait()).has_value());
    }
    // When the first reply is delivered, the other 63 commands still wait behind it and its own
    // slot is still taken. That makes 64, so the nested status is refused.
    EXPECT_EQ(errorOf(fromFirstReply.wait()), "The engine command queue is full; try again.");
    for (const auto& box : boxes) {
        EXPECT_EQ(box->calls(), 1) << "one reply per command";
    }
    const auto calls = world.input->calls();
    // Exactly 64 calls means that neither the refused command nor the one with version 3 reached
    // the coordinator.
    EXPECT_EQ(calls.size(), 64u);
    EXPECT_EQ(calls.front(), "apply mic-0");
    EXPECT_EQ(calls.back(), "apply mic-63") << "in admission order";
    // Every slot came back.
    EXPECT_TRUE(eventOf(world.run(Command::status())).has_value());
}

// The reply of each command, and what it asked of the coordinators, with the input route bypassed on
// "mic" and the output route active on "speakers".
TEST(Dispatch, EachCommandRepliesAsItsRowSays) {
    // The call lists are compared whole, so an empty list is a claim too: that coordinator must
    // not have been asked to do anything. The reply is the text that describe() gives for the
    // event.
    struct Row {
        const char* name;
        Command command;
        std::vector<std::string> inputCalls;
        std::vector<std::string> outputCalls;
        std::string reply;
    };
    // Some rows are not obvious. Bypass switched off on input turns the reply to active, and a
    // stopped output replies as bypassed but keeps its UID. Monitoring is set through the input
    // coordinator, yet the UID it is handed is the output's, "speakers". With no meters installed,
    // setMeters calls neither coordinator and still replies with the input state.
    const std::vector<Row> rows = {
        {"activate", Command::activate(transaction(Direction::output, "headphones")), {}, {"apply headphones"},
         "state output active headphones"},
        {"setBypassed", Command::setBypassed(Direction::input, false, "mic"), {"setBypassed false mic"}, {},
         "state input active mic"},
        {"openAudioUnitEditor", Command::openAudioUnitEditor(Direction::output, node(), "speakers"), {},
         {"liveAudioUnit " + node().uuidString() + " speakers"}, "state output active speakers"},
        {"stop", Command::stop(Direction::output), {}, {"stop"}, "state output bypassed speakers"},
        {"setMonitoring", Command::setMonitoring(InputMonitoring::on), {"setMonitoring on speakers"}, {},
         "monitoring on"},
        {"setMeters without meters", Command::setMeters({MeterFeed::routeLevels, MeterFeed::clients}), {}, {},
         "state input bypassed mic"},
        {"requestPermission", Command::requestPermission(EnginePermission::microphone), {}, {},
         "permissions denied notDetermined"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a world of its own, because commands such as stop and setBypassed change
        // the route state and the call lists would otherwise run on from row to row.
        ServiceWorld world;
        world.input->set(RouteState::bypassed(), "mic");
        world.output->set(activeState(), "speakers");
        world.permissions->set({PermissionState::denied, PermissionState::notDetermined});
        const auto event = eventOf(world.run(row.command));
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(describe(*event), row.reply);
        EXPECT_EQ(world.input->calls(), row.inputCalls);
        EXPECT_EQ(world.output->calls(), row.outputCalls);
        EXPECT_EQ(world.input->offQueueCalls(), 0) << "monitoring is read and set on the input coordinator's queue";
    }
}

TEST(Dispatch, SetMonitoringRepliesWithTheValueReadAfterTheCall) {
    ServiceWorld world(false);
    world.input->set(RouteState::bypassed(), "mic");
    // Without an output coordinator there is no output UID; the fake switches on regardless, and the
    // reply reports what it reads afterwards, not what was asked.
    const auto first = eventOf(world.run(Command::setMonitoring(InputMonitoring::on)));
    EXPECT_EQ(describe(*first), "monitoring on");
    EXPECT_EQ(world.input->calls(), (std::vector<std::string>{"setMonitoring on none"}));
    // The failure is armed for the next setMonitoring only, after the successful one has been
    // checked. The rejected call then has to answer with the exception's own message instead of a
    // monitoring value.
    world.input->failNext("setMonitoring",
                          std::make_exception_ptr(EngineProtocolError::commandRejected(
                              "Select an input and output before monitoring.")));
    EXPECT_EQ(errorOf(world.run(Command::setMonitoring(InputMonitoring::off))),
              "Select an input and output before monitoring.");
}

TEST(Dispatch, SetMetersLeasesTheInstalledMetersAndStillRepliesWithTheInputState) {
    ServiceWorld world;
    world.input->set(RouteState::bypassed(), "mic");
    auto routeMeter = std::make_shared<FakeRouteMeter>();
    std::vector<Direction> routes;
    // The factory fills routes through a reference, and the check straight after the call needs it
    // to have run before installRouteMeter returns. The coordinators must arrive input first, then
    // output.
    world.service->installRouteMeter([&](std::vector<std::shared_ptr<RouteCoordinating>> given, EngineEventHandler) {
        for (const auto& route : given) {
            routes.push_back(route->direction());
        }
        return routeMeter;
    });
    EXPECT_EQ(routes, (std::vector{Direction::input, Direction::output}));
    // The watcher is installed in a block run synchronously on the control queue, so it is in
    // place before the setMeters command below is sent.
    world.service->controlQueue()->sync([&] { world.service->installClientWatcher(); });

    const auto event = eventOf(world.run(Command::setMeters({MeterFeed::inputSpectrum, MeterFeed::clients})));
    EXPECT_EQ(describe(*event), "state input bypassed mic");
    // The route meter is handed the full list of feeds, clients included, although the client
    // lists themselves come from the watcher.
    EXPECT_EQ(routeMeter->log.lines(), (std::vector<std::string>{"setFeeds inputSpectrum clients"}));
    // The watcher's lease sends both lists at once (empty: no virtual device here), on its own queue.
    world.log.awaitEvents(2);
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{"clients input", "clients output"}));
}

TEST(Dispatch, OpenAudioUnitEditorHandsTheLiveUnitToTheEditorHostOnTheControlQueue) {
    ServiceWorld world;
    world.output->set(activeState(), "speakers");
    ASSERT_TRUE(eventOf(world.run(Command::openAudioUnitEditor(Direction::output, node(), "speakers"))));
    const auto opened = world.editor->opened();
    // An assertion and not an expectation, since the lines below index the first element and would
    // read past the end of an empty list.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].handle->name, node().uuidString());
    EXPECT_EQ(opened[0].direction, Direction::output);
    EXPECT_EQ(opened[0].nodeID, node());
    EXPECT_TRUE(opened[0].onServiceQueue);

    // The handlers emit; an error message is cut to the protocol's 4096 characters.
    world.drain();
    // Emptied only after the drain, so that an event still on its way from the command cannot be
    // counted among the two expected below.
    world.log.clear();
    opened[0].stateHandler(Direction::output, node(), {1, 2, 3});
    // The 5000 repeats come back as 4096, so the limit counts each repeat as one character,
    // however many bytes it takes.
    opened[0].errorHandler(repeated(combiningE, 5000));
    const auto events = world.log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], EngineEvent::audioUnitState(Direction::output, node(), {1, 2, 3}));
    EXPECT_EQ(*events[1].errorMessage(), repeated(combiningE, 4096));

    // Once the service is gone the handlers do nothing.
    world.service.reset();
    // The opened record still holds the handlers after the service is released. Calling them must
    // be harmless and must not emit, so the count stays at the 2 events from before.
    opened[0].stateHandler(Direction::output, node(), {4});
    opened[0].errorHandler("late");
    EXPECT_EQ(world.log.events().size(), 2u);
}

TEST(Dispatch, RequestPermissionRepliesWithTheStateBeforeTheAnswer) {
    ServiceWorld world;
    const auto event = eventOf(world.run(Command::requestPermission(EnginePermission::audioCapture)));
    EXPECT_EQ(describe(*event), "permissions notDetermined notDetermined");
    EXPECT_EQ(world.permissions->requested(), (std::vector{EnginePermission::audioCapture}));
    EXPECT_TRUE(world.log.events().empty());

    // The answer arrives after the command has already been replied to, so it can only travel as
    // an event. Only the second value, the one for audio capture, moves from notDetermined to
    // granted.
    world.permissions->answer({PermissionState::notDetermined, PermissionState::granted});
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{"permissions notDetermined granted"}));
}

TEST(Dispatch, StatusBroadcastsThenRepliesThenRefreshesTheInventory) {
    ServiceWorld world;
    world.input->set(RouteState::bypassed(), "mic");
    world.output->set(activeState(), "speakers");
    world.input->setMonitoringValue(InputMonitoring::on);
    // One device on the output side alone is what makes the expected lines differ: "devices output
    // 1" against "devices input 0".
    world.inventory->set(Direction::output, {AudioDeviceIdentity{"speakers", "Speakers", "Maker"}});
    ReplyBox box;
    // The reply is written into the same log as the events, which fixes its place among them. The
    // note comes before the box is filled, so the line is already there when box.wait() returns.
    world.service->send(envelope(Command::status()), [&](EngineCommandOutcome outcome) {
        world.log.note("reply " + describe(*eventOf(outcome)));
        box.handler()(std::move(outcome));
    });
    box.wait();
    // The inventory lines come after the reply, so waiting for the reply alone could read the log
    // before they are all in it.
    world.drain();
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{
                                     "state input bypassed mic",
                                     "state output active speakers",
                                     "monitoring on",
                                     "permissions notDetermined notDetermined",
                                     "reply state input bypassed mic",
                                     "devices input 0",
                                     "devices output 1",
                                     "components input 0",
                                     "components output 0",
                                     "counters input",
                                     "counters output",
                                 }));
}

TEST(Failures, ErrorsAnswerTheCommandAndTheSlotComesBack) {
    ServiceWorld world(false);
    // More failures than slots: each one gave its slot back.
    for (int i = 0; i < 70; ++i) {
        // This world has no output coordinator, so every stop on output fails. With 64 slots, a
        // failure that kept its slot would show at the 65th round, where the answer would turn
        // into the full-queue text.
        EXPECT_EQ(errorOf(world.run(Command::stop(Direction::output))), "direction unavailable");
    }
    EXPECT_TRUE(eventOf(world.run(Command::stop(Direction::input))));
    world.log.clear();  // the stop's own state event

    // An ordinary standard exception answers with its what() text, in the same way as the
    // protocol's own rejection a few lines below.
    world.input->failNext("apply", std::make_exception_ptr(std::runtime_error("device vanished")));
    EXPECT_EQ(errorOf(world.run(Command::activate(transaction(Direction::input, "mic")))), "device vanished");
    // A failing step ends the command: the editor is not opened when the unit cannot be had.
    world.input->failNext("liveAudioUnit", std::make_exception_ptr(EngineProtocolError::commandRejected("no unit")));
    EXPECT_EQ(errorOf(world.run(Command::openAudioUnitEditor(Direction::input, node(), "mic"))), "no unit");
    EXPECT_TRUE(world.editor->opened().empty());
    EXPECT_TRUE(world.log.events().empty()) << "no event for a failure itself";
}

TEST(Failures, AfterStopEveryCommandIsDisconnectedUntilResume) {
    ServiceWorld world;
    world.service->stop();
    // The call lists are read without any waiting, so stop() must have stopped both coordinators
    // by the time it returns.
    EXPECT_EQ(world.input->calls(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(world.output->calls(), (std::vector<std::string>{"stop"}));
    // 70 rounds again exceed the 64 slots. If a disconnected command held on to a slot, the later
    // rounds would answer that the queue is full, and the status after resume() would be refused.
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(errorOf(world.run(Command::status())), "The audio engine is disconnected.");
    }
    world.service->resume();
    EXPECT_TRUE(eventOf(world.run(Command::status())));
}

TEST(Failures, ACommandQueuedWhenTheServiceGoesIsDisconnected) {
    ServiceWorld world;
    auto gate = std::make_shared<Latch>();
    world.input->gateApply(gate);
    ReplyBox running;
    ReplyBox queued;
    world.service->send(envelope(Command::activate(transaction(Direction::input, "mic"))), running.handler());
    gate->awaitWaiters(1);
    world.service->send(envelope(Command::status()), queued.handler());
    // The first command is still held at the gate here. Releasing the service must not wait for
    // it, or this thread would never reach gate->open(). The running command still answers with
    // its event, while the queued one finds the service gone.
    world.service.reset();
    gate->open();
    EXPECT_TRUE(eventOf(running.wait()));
    EXPECT_EQ(errorOf(queued.wait()), "The audio engine is disconnected.");
}

TEST(Failures, AThrowingReplyHandlerLeavesTheQueueWorking) {
    ServiceWorld world;
    // The exception is thrown from inside the handler, where the service calls it. The status that
    // follows must still be admitted and answered, so the throw may not end the queue's work.
    world.service->send(envelope(Command::status()), [](EngineCommandOutcome) { throw std::runtime_error("client"); });
    EXPECT_TRUE(eventOf(world.run(Command::status())));
}

TEST(ReplyForms, EventsEncodeAndErrorsBecomeServiceErrorsCutTo4096Characters) {
    // A success is the envelope's bytes.
    const EngineEventEnvelope reply{1, EngineEvent::monitoring(InputMonitoring::on)};
    const auto encoded = xpcReply(reply);
    EXPECT_EQ(encoded.data, reply.toJsonBytes());
    EXPECT_FALSE(encoded.error.has_value());

    // A long coordinator message reaches the client cut between characters, never inside one.
    ServiceWorld world;
    // The message is 5001 characters long, the x and 5000 repeats, so it is over the limit by 905.
    world.input->failNext("apply", std::make_exception_ptr(
                                       EngineProtocolError::commandRejected("x" + repeated(combiningE, 5000))));
    const auto failed = xpcReply(world.run(Command::activate(transaction(Direction::input, "mic"))));
    EXPECT_FALSE(failed.data.has_value());
    ASSERT_TRUE(failed.error.has_value());
    // std::get throws when the variant holds another alternative, so this line also checks the
    // kind of error: a failure from the service is an EngineServiceError, while a reply that
    // cannot be encoded, further down, is an EngineProtocolError.
    const auto& error = std::get<EngineServiceError>(*failed.error);
    EXPECT_EQ(EngineServiceError::domain, "BrumeEngine");
    EXPECT_EQ(EngineServiceError::code, 1);
    EXPECT_EQ(text::characterCount(error.localizedDescription), 4096u);
    // The x takes one of the 4096 characters, which leaves 4095 whole repeats.
    EXPECT_EQ(error.localizedDescription, "x" + repeated(combiningE, 4095));
    // Admission refusals take the same form.
    EXPECT_EQ(std::get<EngineServiceError>(*xpcReply(world.run(Command::status(), 1)).error).localizedDescription,
              "Unsupported engine protocol version 1.");

    // A reply that cannot be encoded is the bridged encodingFailure, its text whole.
    const EngineEventEnvelope tooLarge{1, EngineEvent::devicesLegacy(std::vector<AudioDeviceIdentity>(
                                              300, AudioDeviceIdentity{"d", "D", "M"}))};
    // Building the envelope with 300 devices succeeds; it is the encoding inside xpcReply that
    // fails. The failure comes back in the error field with the data left empty, so the client
    // still gets an answer.
    const auto unencodable = xpcReply(tooLarge);
    EXPECT_FALSE(unencodable.data.has_value());
    const auto& bridged = std::get<EngineProtocolError>(*unencodable.error);
    EXPECT_EQ(bridged, EngineProtocolError::encodingFailure("payloadTooLarge"));
    EXPECT_EQ(bridged.description(), "The engine could not encode its reply: payloadTooLarge");
}

}  // namespace
}  // namespace brume::test
