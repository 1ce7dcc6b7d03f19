// The event fan-out over fake collaborators: the order of emit, the sink registry and its limit, the
// subscriber box, the output-route follow-up, the device and component lists of the inventory and its
// coalescing, and the sessions that follow the clients.
#include "ControlTestSupport.hpp"

#include <Control/EventSinkBox.hpp>

namespace brume::test {
namespace {

using Command = EngineCommand;
using Direction = AudioDirection;

EngineEventEnvelope wrapped(EngineEvent event) { return EngineEventEnvelope{1, std::move(event)}; }

// Identifiers run from "device-0" upwards, so an entry's index can be read back from its uid. None
// is "speakers", so an output list built here stands for one that the active device has left.
std::vector<AudioDeviceIdentity> devices(std::size_t count) {
    std::vector<AudioDeviceIdentity> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.emplace_back("device-" + std::to_string(i), "Device " + std::to_string(i), "Maker");
    }
    return list;
}

TEST(Emit, SchedulesTheFollowUpThenCallsTheHandlerThenTheSinks) {
    ServiceWorld world;
    world.output->set(activeState(), "speakers");
    auto meter = std::make_shared<FakeOutputMeter>();
    // The sync call returns only once the meter is installed, so the emit further down already
    // finds it. The factory ignores the event handler it is given and hands back the shared fake,
    // whose log the test reads.
    world.service->controlQueue()->sync(
        [&] { world.service->installOutputMeter([&](EngineEventHandler) { return meter; }); });

    // The handler runs on the emitting thread; a hop onto the control queue from there finds the
    // follow-up already queued ahead of it.
    std::vector<std::string> seenByHandler;
    world.service->setEventHandler([&](const EngineEventEnvelope& envelope) {
        world.log.note("handler " + describe(envelope.event()));
        // The empty block works as a barrier: the control queue is serial, so a follow-up queued
        // before it has finished when sync returns. Were the follow-up scheduled after the
        // handler, the copy of the meter's log taken next would be empty.
        world.service->controlQueue()->sync([] {});
        seenByHandler = meter->log.lines();
    });
    world.service->emit(wrapped(EngineEvent::state(Direction::output, activeState(), "speakers")));
    EXPECT_EQ(seenByHandler, (std::vector<std::string>{"select speakers"}));
    // The second line comes from the world's own log, which is registered as a sink. Its place
    // after the handler's line shows the order of the two.
    EXPECT_EQ(world.log.lines(),
              (std::vector<std::string>{"handler state output active speakers", "state output active speakers"}));

    // Removing the handler; the completion form reports no error.
    bool completed = false;
    // The flag starts false and turns true only on a null error, so a completion that is not
    // called fails the check just as a reported error does. Reading it on the next line requires
    // the completion to have run before the call returns.
    world.service->setEventHandler(nullptr, [&](std::exception_ptr error) { completed = !error; });
    EXPECT_TRUE(completed);
    world.log.clear();
    world.service->emit(wrapped(EngineEvent::monitoring(InputMonitoring::off)));
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{"monitoring off"}));
}

TEST(Emit, OnlyOutputStateAndDevicesEventsFollowTheOutputRoute) {
    ServiceWorld world;
    world.output->set(activeState(), "speakers");
    auto meter = std::make_shared<FakeOutputMeter>();
    world.service->controlQueue()->sync(
        [&] { world.service->installOutputMeter([&](EngineEventHandler) { return meter; }); });
    // The loop variable is a copy, so moving from it in the body leaves the list intact. The first
    // two events concern the input, the legacy list names no direction, and the monitoring event
    // is neither a state nor a device list.
    for (auto event : {EngineEvent::state(Direction::input, activeState(), "mic"),
                       EngineEvent::devices(Direction::input, devices(1)), EngineEvent::devicesLegacy(devices(1)),
                       EngineEvent::monitoring(InputMonitoring::on)}) {
        world.service->emit(wrapped(std::move(event)));
    }
    // An empty log proves something only after the queue has drained; a follow-up still waiting
    // there would otherwise go unnoticed.
    world.drain();
    EXPECT_TRUE(meter->log.lines().empty());
    // The list holds device-0 and device-1 but not "speakers", and the meter still selects
    // "speakers": the selection comes from the output route's active device, not from the event's
    // contents.
    world.output->emitOnQueue(EngineEvent::devices(Direction::output, devices(2)));
    world.drain();
    EXPECT_EQ(meter->log.lines(), (std::vector<std::string>{"select speakers"}));
}

TEST(Sinks, SixtyFourAtMostAndEachCalledOutsideTheLock) {
    ServiceWorld world;  // its log is one sink already
    std::vector<UUID> added;
    std::atomic<int> calls{0};
    // Counting starts at 1 because the world's log holds a place, so 63 sinks are added and the
    // registry is full at 64.
    for (std::size_t i = 1; i < EngineService::maximumEventSinks; ++i) {
        const auto id = world.service->addSink([&](const EngineEventEnvelope&) { ++calls; });
        ASSERT_TRUE(id.has_value());
        added.push_back(*id);
    }
    EXPECT_FALSE(world.service->addSink([](const EngineEventEnvelope&) {}).has_value()) << "a 65th is refused";
    world.service->removeSink(added.front());
    // If this repeated removal gave up a second place, the registry would have room after the
    // reentrant sink joins, and the refusal expected below would not come.
    world.service->removeSink(added.front());  // unknown now: nothing
    // A sink may change the registry while it is being called: nothing is held then.
    std::optional<UUID> reentrant;
    // The identifier is known only after addSink returns, so the sink captures the optional by
    // reference and looks at it when called. It is reset after the removal, because removeSink is
    // passed the value inside it.
    reentrant = world.service->addSink([&](const EngineEventEnvelope&) {
        if (reentrant) {
            world.service->removeSink(*reentrant);
            reentrant.reset();
        }
    });
    ASSERT_TRUE(reentrant.has_value());
    EXPECT_FALSE(world.service->addSink([](const EngineEventEnvelope&) {}).has_value());

    world.service->emit(wrapped(EngineEvent::monitoring(InputMonitoring::on)));
    // Of the 63 counting sinks one was removed, which leaves 62 calls; the log and the reentrant
    // sink do not add to the counter.
    EXPECT_EQ(calls, 62) << "the removed sink heard nothing";
    EXPECT_TRUE(world.service->addSink([](const EngineEventEnvelope&) {}).has_value()) << "its place is free again";
}

TEST(Sinks, ABoxDeliversEachEventItCanEncodeAndDropsTheRest) {
    ServiceWorld world;
    std::vector<std::string> delivered;
    auto box = EventSinkBox::create([&](std::string bytes) { delivered.push_back(std::move(bytes)); });
    const auto id = world.service->addSink(box->handler());
    ASSERT_TRUE(id.has_value());
    std::weak_ptr<EventSinkBox> watched = box;
    // With the test's own pointer gone, only the handler held by the registry can keep the box
    // alive, which is what the weak pointer checks here and again after the removal.
    box.reset();
    EXPECT_FALSE(watched.expired()) << "the registry keeps the box";

    const auto fits = wrapped(EngineEvent::monitoring(InputMonitoring::on));
    const auto tooLarge = wrapped(EngineEvent::devicesLegacy(devices(300)));
    // The event that cannot be encoded goes first, so the delivery of the second also shows that a
    // dropped event does not stop the box from handling later ones.
    world.service->emit(tooLarge);
    world.service->emit(fits);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(EngineEventEnvelope::fromJsonBytes(delivered[0]), fits);
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{"devicesLegacy", "monitoring on"}))
        << "other sinks are not affected";

    world.service->removeSink(*id);
    EXPECT_TRUE(watched.expired()) << "removing the sink releases the box";
}

// Input monitoring follows the output route: each row emits one output event with monitoring on and the
// output route's device as given, and lists the input coordinator's monitoring calls and the events after.
TEST(FollowUp, MonitoringFollowsTheOutputRoute) {
    const auto failure = [](const char* text) {
        return std::make_exception_ptr(EngineProtocolError::commandRejected(text));
    };
    // `failures` are handed in order to successive setMonitoring calls, `calls` lists the attempts
    // expected, failed ones included, and `errors` holds the log lines left once the emitted event
    // is taken out. An empty `outputUID` means the route has no active device, even though its
    // state is set to active.
    struct Row {
        const char* name;
        std::optional<std::string> outputUID;
        EngineEvent event;
        std::vector<std::exception_ptr> failures;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    };
    // A device list leads to a call only when the route's active device is missing from it, while
    // a state event applies monitoring again even if nothing changed. In the row with two
    // failures, switching on for "speakers" fails with "first", the fallback to off fails with
    // "second", and only "first" is logged. In the last row the list holds just device-0, so
    // monitoring is switched off; that fails with "busy", is logged once, and the second attempt
    // succeeds.
    const std::vector<Row> rows = {
        {"device still listed", "speakers",
         EngineEvent::devices(Direction::output, {AudioDeviceIdentity{"speakers", "S", "M"}}), {}, {}, {}},
        {"device gone from the list", "speakers", EngineEvent::devices(Direction::output, devices(2)), {},
         {"setMonitoring off none"}, {}},
        {"no active device, any list", std::nullopt,
         EngineEvent::devices(Direction::output, {AudioDeviceIdentity{"speakers", "S", "M"}}), {},
         {"setMonitoring off none"}, {}},
        {"state re-applies on the active device", "speakers",
         EngineEvent::state(Direction::output, activeState(), "speakers"), {}, {"setMonitoring on speakers"}, {}},
        {"state without a device switches off", std::nullopt,
         EngineEvent::state(Direction::output, RouteState::bypassed(), std::nullopt), {}, {"setMonitoring off none"},
         {}},
        {"the first failure is reported, the second ignored", "speakers",
         EngineEvent::state(Direction::output, activeState(), "speakers"), {failure("first"), failure("second")},
         {"setMonitoring on speakers", "setMonitoring off none"}, {"error Input monitoring stopped: first"}},
        {"a failed switch-off is retried once", "speakers", EngineEvent::devices(Direction::output, devices(1)),
         {failure("busy")}, {"setMonitoring off none", "setMonitoring off none"},
         {"error Input monitoring stopped: busy"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServiceWorld world;
        world.output->set(activeState(), row.outputUID);
        world.input->setMonitoringValue(InputMonitoring::on);
        for (const auto& error : row.failures) {
            world.input->failNext("setMonitoring", error);
        }
        // The event is emitted from the test's thread while the follow-up runs on the control
        // queue, so the input's calls are complete only after the drain.
        world.service->emit(wrapped(row.event));
        world.drain();
        EXPECT_EQ(world.input->calls(), row.calls);
        // The emitted event itself, which the follow-up on the control queue may overtake.
        auto lines = world.log.lines();
        lines.erase(std::find(lines.begin(), lines.end(), describe(row.event)));
        EXPECT_EQ(lines, row.errors);
        EXPECT_EQ(world.input->offQueueCalls(), 0);
    }
}

TEST(FollowUp, NothingChangesWhileMonitoringIsOffAndTheMeterFollowsWithoutAnOutputRoute) {
    ServiceWorld withOutput;
    withOutput.output->set(activeState(), "speakers");
    // The list lacks "speakers", which would switch monitoring off if it were on, as the table
    // above shows. Here it was not turned on, so the input coordinator must stay untouched.
    withOutput.service->emit(wrapped(EngineEvent::devices(Direction::output, devices(2))));
    withOutput.drain();
    EXPECT_TRUE(withOutput.input->calls().empty());

    ServiceWorld inputOnly(false);
    auto meter = std::make_shared<FakeOutputMeter>();
    inputOnly.service->controlQueue()->sync(
        [&] { inputOnly.service->installOutputMeter([&](EngineEventHandler) { return meter; }); });
    inputOnly.input->setMonitoringValue(InputMonitoring::on);
    // The event claims that "speakers" is active, but this world has no output route. The
    // follow-up goes by the route, so the meter selects none and monitoring is switched off.
    inputOnly.service->emit(wrapped(EngineEvent::state(Direction::output, activeState(), "speakers")));
    inputOnly.drain();
    EXPECT_EQ(meter->log.lines(), (std::vector<std::string>{"select none"}));
    EXPECT_EQ(inputOnly.input->calls(), (std::vector<std::string>{"setMonitoring off none"}));
}

TEST(Inventory, DeviceListsAreCutTo256BeforeTheVirtualEndpointsGo) {
    ServiceWorld world;
    auto input = devices(300);
    // Index 10 lies within the first 256 entries. Cutting 300 to 256 and then removing this one
    // leaves 255; removing it first would leave 299, cut to 256, so the count of 255 proves the
    // order of the two steps.
    input[10] = AudioDeviceIdentity{"com.northfen.Brume.driver", "Brume", "Brume"};
    auto output = devices(300);
    // Index 280 falls to the cut, so the output list keeps its full 256 entries and no error
    // precedes it.
    output[280] = AudioDeviceIdentity{"com.northfen.Brume.driver.output", "Brume", "Brume"};
    world.inventory->set(Direction::input, input);
    world.inventory->set(Direction::output, output);
    world.catalog->set(std::vector<AUComponentDescriptor>(
        300, AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("lmtr"), fourCharCode("appl"), 1, "Limiter"}));
    ASSERT_TRUE(eventOf(world.run(Command::status())));
    world.drain();

    const auto events = world.log.events();
    const auto lines = world.log.lines();
    const auto at = std::find(lines.begin(), lines.end(), "devices input 255");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at - 1), "error Brume virtual endpoints are not selectable.") << "right before its list";
    EXPECT_EQ(*(at + 1), "devices output 256") << "the endpoint beyond the first 256 was cut, not reported";
    // Log lines and events are recorded in step, so the position of a line also finds its event.
    // With index 10 removed, the former index 11 moves into its place.
    const auto& kept = events[static_cast<std::size_t>(at - lines.begin())].devicePayload()->devices;
    EXPECT_EQ(kept[10].uid(), "device-11") << "the order of the rest is kept";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "components input 256"), lines.end());
    EXPECT_EQ(world.catalog->lastChannels(), 2u);
}

TEST(Inventory, AFailingCatalogueListsNothingAndWithoutAnOutputRouteOnlyInputCountersGo) {
    ServiceWorld world(false);
    world.catalog->set({}, true);
    world.input->setCounters({7, 1, 0});
    ASSERT_TRUE(eventOf(world.run(Command::status())));
    world.drain();
    // The component lists still arrive, with zero entries, when the catalogue fails. Without an
    // output route the output's state and counters are missing, yet its device and component lists
    // are still sent.
    EXPECT_EQ(world.log.lines(), (std::vector<std::string>{
                                     "state input bypassed none",
                                     "monitoring off",
                                     "permissions notDetermined notDetermined",
                                     "devices input 0",
                                     "devices output 0",
                                     "components input 0",
                                     "components output 0",
                                     "counters input",
                                 }));
    EXPECT_EQ(*world.log.events().back().counterPayload(), (EngineEvent::CounterPayload{Direction::input, 7, 1, 0}));
}

TEST(Inventory, AStatusWhileARefreshIsInFlightBroadcastsButDoesNotRefreshAgain) {
    ServiceWorld world;
    auto gate = std::make_shared<Latch>();
    world.inventory->gate(gate);
    ASSERT_TRUE(eventOf(world.run(Command::status())));
    gate->awaitWaiters(1);  // the refresh runs and waits for the first list
    // The gate still holds the first refresh, so this reply also shows that a status does not wait
    // for a running refresh.
    ASSERT_TRUE(eventOf(world.run(Command::status())));
    world.service->controlQueue()->sync([] {});  // the second refresh request comes after its reply
    // Opening the gate earlier could let the first refresh finish before the second request is
    // looked at, and that request would then rightly start a refresh of its own.
    gate->open();
    world.drain();
    const auto lines = world.log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "permissions notDetermined notDetermined"), 2) << "two broadcasts";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "devices input 0"), 1) << "one refresh";
    // One refresh asks the inventory twice, once for each direction, so 2 calls mean one refresh
    // and the 4 further down mean two.
    EXPECT_EQ(world.inventory->calls(), 2);

    // Once it finished, the next status refreshes again.
    ASSERT_TRUE(eventOf(world.run(Command::status())));
    world.drain();
    EXPECT_EQ(world.inventory->calls(), 4);
}

TEST(Clients, SessionsChangeOnlyOnTheFirstConnectionAndTheLastDisconnection) {
    ServiceWorld world;
    const UUID first;
    const UUID second;
    // Reads and clears both logs, so a check sees only what happened since the previous one. Two
    // equal lines stand for one call on the input and one on the output. Nothing is drained first,
    // so the session change must be complete when the client call returns.
    const auto sessions = [&] {
        auto lines = world.input->calls();
        const auto output = world.output->calls();
        lines.insert(lines.end(), output.begin(), output.end());
        world.input->clearCalls();
        world.output->clearCalls();
        return lines;
    };
    world.service->clientConnected(first);
    EXPECT_EQ(sessions(), (std::vector<std::string>{"session active", "session active"}));
    world.service->clientConnected(second);
    // Clients count by identifier, not by number of calls: a plain counter would stand at 3 here,
    // and the two real disconnections below would not bring it to zero.
    world.service->clientConnected(first);  // already counted
    world.service->clientDisconnected(UUID{});  // unknown
    world.service->clientDisconnected(first);
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(world.editor->closeAlls, 0);
    world.service->clientDisconnected(second);
    EXPECT_EQ(sessions(), (std::vector<std::string>{"session inactive", "session inactive"}));
    EXPECT_EQ(world.editor->closeAlls, 1) << "the last disconnection closes every editor";
    // The set is already empty, so a repeated departure must not end the sessions a second time.
    world.service->clientDisconnected(second);
    EXPECT_TRUE(sessions().empty());
}

}  // namespace
}  // namespace brume::test
