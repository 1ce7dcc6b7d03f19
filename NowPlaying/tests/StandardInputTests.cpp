// One read of standard input: data and a descriptor with nothing ready keep the streamer going; the end of
// input and a failed read end it.
#include "StandardInput.hpp"

#include "BusTestSupport.hpp"

#include <gtest/gtest.h>

namespace brume::nowplaying {
namespace {

using platform::mediaremote::test::Pipe;

TEST(StandardInput, OnlyTheEndOfInputOrAFailedReadEndsTheStream) {
    auto pipe = Pipe::make();
    ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(consumeStandardInput(pipe.read.get())) << "nothing ready on a non-blocking descriptor";

    // More than one read's worth: each read takes some and keeps going.
    ASSERT_EQ(::write(pipe.write.get(), std::string(300, 'x').data(), 300), 300);
    EXPECT_TRUE(consumeStandardInput(pipe.read.get()));
    EXPECT_TRUE(consumeStandardInput(pipe.read.get()));
    EXPECT_TRUE(consumeStandardInput(pipe.read.get())) << "emptied again";

    pipe.write.reset();
    EXPECT_FALSE(consumeStandardInput(pipe.read.get())) << "end of input";
    const int closed = pipe.read.get();
    pipe.read.reset();
    EXPECT_FALSE(consumeStandardInput(closed)) << "a read that fails";
}

}  // namespace
}  // namespace brume::nowplaying
