// Concurrent read-modify-write operations on one configuration file lose nothing.
#include <BrumeCore/ConfigurationStore.hpp>

#include "ConfigurationFixtures.hpp"
#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace brume;
using namespace brume::test;

TEST(ConfigurationStoreConcurrency, EightThreadsUpsertingLoseNothing) {
    TemporaryFolder root;
    const auto file = root.path() / "Brume" / "configuration.json";
    constexpr int threads = 8;
    constexpr int rounds = 5;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread has its own store object: the lock is shared by the process, not by the object.
            ConfigurationStore store{file};
            for (int round = 0; round < rounds; ++round) {
                const auto uid = "device-" + std::to_string(t);
                store.upsert(pipeline(uid, AudioDirection::output, {node({{0, static_cast<float>(round)}})}));
                store.savePreset(preset("Preset " + std::to_string(round), uid));
                // Readers take no lock and still see whole files.
                EXPECT_TRUE(store.pipeline(uid, AudioDirection::output).has_value());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    const auto document = ConfigurationStore{file}.load();
    ASSERT_EQ(document.pipelines().size(), static_cast<std::size_t>(threads));
    std::set<std::string> uids;
    for (const auto& pipeline : document.pipelines()) {
        uids.insert(pipeline.device().uid());
        EXPECT_EQ(pipeline.nodes().at(0).parameters().at(0), static_cast<float>(rounds - 1));
    }
    EXPECT_EQ(uids.size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(document.presets().size(), static_cast<std::size_t>(threads * rounds));
}
