#include <BrumeCore/ConfigurationLocation.hpp>

#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>


namespace fs = std::filesystem;

using brume::test::readFile;
using brume::test::writeFile;

TEST(ConfigurationLocation, CreatesTheProductFolder) {
    brume::test::TemporaryFolder root;
    const auto support = root.path() / "Library" / "Application Support";  // missing intermediates too
    const auto file = brume::ConfigurationLocation::fileURL(support);
    EXPECT_EQ(file, support / "Brume" / "configuration.json");
    EXPECT_TRUE(fs::is_directory(support / "Brume"));
    EXPECT_FALSE(fs::exists(file));
}

TEST(ConfigurationLocation, MovesTheFormerFolderOnlyWhenItIsAlone) {
    brume::test::TemporaryFolder root;
    const auto& support = root.path();

    // Only the former folder: it becomes the product folder, file and all.
    fs::create_directory(support / "Lorvane");
    writeFile(support / "Lorvane" / "configuration.json", "old");
    const auto file = brume::ConfigurationLocation::fileURL(support);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_FALSE(fs::exists(support / "Lorvane"));

    // Both exist: nothing moves.
    fs::create_directory(support / "Lorvane");
    writeFile(support / "Lorvane" / "configuration.json", "former");
    writeFile(file, "current");
    EXPECT_EQ(brume::ConfigurationLocation::fileURL(support), file);
    EXPECT_EQ(readFile(file), "current");
    EXPECT_EQ(readFile(support / "Lorvane" / "configuration.json"), "former");
}

TEST(ConfigurationLocation, IgnoresFailures) {
    brume::test::TemporaryFolder root;
    // The support root is a regular file: neither the move nor the folder creation can happen.
    const auto support = root.path() / "file";
    writeFile(support, "x");
    EXPECT_EQ(brume::ConfigurationLocation::fileURL(support), support / "Brume" / "configuration.json");
    EXPECT_TRUE(fs::is_regular_file(support));
}
