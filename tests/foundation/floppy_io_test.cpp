// The floppy mailbox, checked by reading the image bytes back.
#include "foundation/floppy_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using FloppyIONS::FloppyIO;
using FloppyIONS::FloppyIOException;

namespace {

// Checks the floppy mailbox, an image file that carries text between host and guest through one
// region and one flag byte for each direction. The tests drive one side through FloppyIO and play
// the other by reading or writing raw bytes, or open a second channel on the same image. A send
// fills the sender's region and raises its flag; a receive takes the text up to the first zero
// byte and lowers that flag. Synchronized channels also wait for the peer, up to a time limit.
// After an error a channel refuses further calls, and its error text grows with each one.
constexpr int kImage = 28672;
// Two regions and two flag bytes fill the image: 2 * 14335 + 2 = 28672. Host text starts at 0,
// guest text at 14335, and the flags are the last two bytes.
constexpr int kRegion = 14335;
constexpr int kHostFlag = 28670;   // host -> guest
constexpr int kGuestFlag = 28671;  // guest -> host

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Floppy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir_));
        image_ = std::string(dir_) + "/floppy.img";
    }
    void TearDown() override {
        std::string cmd = std::string("rm -rf '") + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    // Reads the file afresh on each call, so it shows what has reached the file and not what a
    // channel may still hold in a buffer. A missing image gives an empty vector.
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> v;
        FILE* f = fopen(image_.c_str(), "rb");
        if (!f) return v;
        int c;
        while ((c = fgetc(f)) != EOF) v.push_back((unsigned char)c);
        fclose(f);
        return v;
    }
    // Replaces the whole file, so its length becomes exactly that of the vector.
    void put_bytes(const std::vector<unsigned char>& v) const {
        FILE* f = fopen(image_.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(v.data(), 1, v.size(), f);
        fclose(f);
    }
    // Writes text at an offset of the existing image, as the peer would.
    void poke(int offset, const std::string& text) const {
        // This mode changes bytes in place; opening with wb would empty the image and lose the
        // other region and the flags.
        FILE* f = fopen(image_.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fseek(f, offset, SEEK_SET);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Checks from up to but not including to; the caller must keep to within the size of the
    // vector.
    static bool all_zero(const std::vector<unsigned char>& v, size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            if (v[i] != 0) return false;
        }
        return true;
    }

    char dir_[32] = "/tmp/kelvane-fio-XXXXXX";
    std::string image_;
};

TEST_F(Floppy, NewHostChannelLeavesZeroFilledImage) {
    put_bytes(std::vector<unsigned char>(40000, 0xAB));  // a longer old image is truncated
    FloppyIO fio(image_.c_str());
    EXPECT_TRUE(fio.ready());
    EXPECT_EQ(0, fio.error_code);
    EXPECT_EQ("", fio.error_text);
    EXPECT_FALSE(fio.synchronized);
    EXPECT_FALSE(fio.use_exceptions);
    EXPECT_EQ(5, fio.timeout);
    std::vector<unsigned char> v = bytes();
    ASSERT_EQ((size_t)kImage, v.size());
    EXPECT_TRUE(all_zero(v, 0, kImage));
}

TEST_F(Floppy, LayoutOfBothViews) {
    // The two views mirror each other: the region and flag that one side writes are those that the
    // other reads.
    struct Case {
        int flags;
        int in_offset, out_offset, in_flag, out_flag;
    } cases[] = {
        {0, kRegion, 0, kGuestFlag, kHostFlag},
        {FloppyIONS::F_CLIENT, 0, kRegion, kHostFlag, kGuestFlag},
    };
    for (const Case& c : cases) {
        FloppyIO fio(image_.c_str(), c.flags);
        EXPECT_EQ(kImage, fio.image_size);
        EXPECT_EQ(kRegion, fio.in_size);
        EXPECT_EQ(kRegion, fio.out_size);
        EXPECT_EQ(c.in_offset, fio.in_offset);
        EXPECT_EQ(c.out_offset, fio.out_offset);
        EXPECT_EQ(c.in_flag, fio.in_flag_offset);
        EXPECT_EQ(c.out_flag, fio.out_flag_offset);
    }
}

TEST_F(Floppy, OpeningFlags) {
    // No byte of the old image is zero, so kept contents cannot be mistaken for zero-filled ones.
    std::vector<unsigned char> old(kImage, 0x55);
    struct Case {
        const char* what;
        bool existing;
        int flags;
        size_t size;
        bool zeroed;
    } cases[] = {
        {"default truncates and zero-fills", true, 0, kImage, true},
        {"NOINIT truncates only", true, FloppyIONS::F_NOINIT, 0, true},
        {"NOCREATE keeps the file but zero-fills it", true, FloppyIONS::F_NOCREATE, kImage, true},
        {"NOCREATE|NOINIT keeps the contents", true, FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT,
         kImage, false},
        {"NOCREATE|NOINIT on a missing file creates and zero-fills", false,
         FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT, kImage, true},
    };
    for (const Case& c : cases) {
        unlink(image_.c_str());
        if (c.existing) put_bytes(old);
        {
            // The inner block closes the channel before the image is read back.
            FloppyIO fio(image_.c_str(), c.flags);
            EXPECT_TRUE(fio.ready()) << c.what;
        }
        std::vector<unsigned char> v = bytes();
        EXPECT_EQ(c.size, v.size()) << c.what;
        if (c.zeroed) {
            // An empty file passes this trivially; for F_NOINIT alone it is the size of 0 checked
            // above that counts.
            EXPECT_TRUE(all_zero(v, 0, v.size())) << c.what;
        } else {
            EXPECT_EQ(old, v) << c.what;
        }
    }
}

TEST_F(Floppy, SendCutsLongTextAndRaisesTheFlag) {
    FloppyIO fio(image_.c_str());
    std::string text;
    for (int i = 0; i < 20000; i++) text += (char)('A' + i % 26);
    // One byte of the 14335 is kept for the zero that ends the text, so 20000 characters are cut
    // to 14334.
    EXPECT_EQ(14334, fio.send(text));
    std::vector<unsigned char> v = bytes();
    ASSERT_EQ((size_t)kImage, v.size());
    EXPECT_EQ(text.substr(0, 14334), std::string(v.begin(), v.begin() + 14334));
    EXPECT_EQ(0, v[14334]);
    // This range is the guest's region, which a send from the host must leave alone.
    EXPECT_TRUE(all_zero(v, kRegion, kHostFlag));
    EXPECT_EQ(1, v[kHostFlag]);
    EXPECT_EQ(0, v[kGuestFlag]);

    // Exactly 14334 characters fit whole.
    EXPECT_EQ(14334, fio.send(text.substr(0, 14334)));
    EXPECT_EQ(3, fio.send("abc"));
    // An empty text is a valid send; failures are told apart by negative results.
    EXPECT_EQ(0, fio.send(""));
}

TEST_F(Floppy, ShortSendRewritesTheWholeRegion) {
    FloppyIO fio(image_.c_str());
    ASSERT_EQ(5000, fio.send(std::string(5000, 'L')));
    ASSERT_EQ(5, fio.send("short"));
    std::vector<unsigned char> v = bytes();
    EXPECT_EQ("short", std::string(v.begin(), v.begin() + 5));
    // Bytes 5 to 4999 still held the first text before this send. Without the zero fill a receiver
    // would read on from the short text into the old one.
    EXPECT_TRUE(all_zero(v, 5, kRegion));
    EXPECT_EQ(1, v[kHostFlag]);
}

TEST_F(Floppy, ClientViewSendsIntoTheSecondRegion) {
    // Without F_NOCREATE the client view also creates and zero-fills the image.
    FloppyIO fio(image_.c_str(), FloppyIONS::F_CLIENT);
    EXPECT_EQ(4, fio.send("from"));
    std::vector<unsigned char> v = bytes();
    EXPECT_TRUE(all_zero(v, 0, kRegion));
    EXPECT_EQ("from", std::string(v.begin() + kRegion, v.begin() + kRegion + 4));
    EXPECT_EQ(0, v[kHostFlag]);
    EXPECT_EQ(1, v[kGuestFlag]);
}

TEST_F(Floppy, HostReceivesTheGuestRegionAndClearsItsFlag) {
    FloppyIO fio(image_.c_str());
    poke(kRegion, "guest says hi");
    poke(kGuestFlag, std::string(1, '\1'));
    poke(kHostFlag, std::string(1, '\1'));
    // The old value shows that receive() replaces the string and does not append to it.
    std::string got = "old";
    EXPECT_EQ(13, fio.receive(got));
    EXPECT_EQ("guest says hi", got);
    std::vector<unsigned char> v = bytes();
    EXPECT_EQ(0, v[kGuestFlag]);
    EXPECT_EQ(1, v[kHostFlag]) << "the outgoing flag is not the receiver's";
    // Receiving does not clear the region.
    EXPECT_EQ("guest says hi", std::string(v.begin() + kRegion, v.begin() + kRegion + 13));
}

TEST_F(Floppy, RegionWithoutZeroByteYieldsTheWholeRegion) {
    FloppyIO fio(image_.c_str());
    // Filling all 14335 bytes is one more than send() ever writes and leaves no ending zero, so
    // the end of the region must end the text.
    poke(kRegion, std::string(kRegion, 'g'));
    poke(kGuestFlag, std::string(1, '\7'));  // a flag byte is not part of the text
    std::string got;
    EXPECT_EQ(kRegion, fio.receive(got));
    EXPECT_EQ(std::string(kRegion, 'g'), got);
    EXPECT_EQ(0, bytes()[kGuestFlag]);
}

TEST_F(Floppy, HostAndGuestChannelsTalkBothWays) {
    FloppyIO host(image_.c_str());
    // F_NOCREATE and F_NOINIT together let the second channel join the existing image; without
    // them opening it would wipe what is there.
    FloppyIO guest(image_.c_str(),
                   FloppyIONS::F_CLIENT | FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT);
    ASSERT_TRUE(guest.ready());
    ASSERT_EQ(11, host.send("<init_data>"));
    EXPECT_EQ("<init_data>", guest.receive());
    // The receiver lowers the sender's flag, which is the sign a synchronized sender waits for.
    EXPECT_EQ(0, bytes()[kHostFlag]);
    ASSERT_EQ(4, guest.send("done"));
    EXPECT_EQ(1, bytes()[kGuestFlag]);
    EXPECT_EQ("done", host.receive());
    EXPECT_EQ(0, bytes()[kGuestFlag]);
}

TEST_F(Floppy, SynchronizedSendWaitsForThePeer) {
    // Opened before the peer thread starts, because opening in this way truncates and zero-fills
    // the image.
    FloppyIO host(image_.c_str(), FloppyIONS::F_SYNCHRONIZED);
    std::string got;
    int got_len = 0;
    // The peer needs a thread of its own, since a synchronized send() does not return until the
    // text is taken or the time runs out.
    std::thread peer([&] {
        FloppyIO guest(image_.c_str(), FloppyIONS::F_CLIENT | FloppyIONS::F_NOCREATE |
                                           FloppyIONS::F_NOINIT | FloppyIONS::F_SYNCHRONIZED);
        got_len = guest.receive(got);
    });
    int sent = host.send("handshake");
    // The peer writes got and got_len without a lock, so they may be read only after the join.
    peer.join();
    EXPECT_EQ(9, sent);
    EXPECT_EQ(9, got_len);
    EXPECT_EQ("handshake", got);
    EXPECT_EQ(0, host.error_code);
    EXPECT_EQ(0, bytes()[kHostFlag]);
}

TEST_F(Floppy, SynchronizedSendTimesOutAndLaterCallsAccumulateErrors) {
    FloppyIO fio(image_.c_str(), FloppyIONS::F_SYNCHRONIZED);
    double start = monotonic();
    EXPECT_EQ(-2, fio.send("nobody listens"));
    double t = monotonic() - start;
    // The default timeout is 5 seconds; the bounds allow a little less for timing and 2 s more for
    // a slow machine.
    EXPECT_GE(t, 4.9);
    EXPECT_LT(t, 7.0);
    EXPECT_EQ(-2, fio.error_code);
    EXPECT_EQ("Timed-out while waiting for sync!", fio.error_text);
    EXPECT_FALSE(fio.ready());
    // The data went out before the wait.
    std::vector<unsigned char> v = bytes();
    EXPECT_EQ("nobody listens", std::string(v.begin(), v.begin() + 14));
    EXPECT_EQ(1, v[kHostFlag]);

    // The channel is no longer ready, so the call is refused with -4 and the earlier text is
    // wrapped in brackets. Every further refusal adds another layer.
    EXPECT_EQ(-4, fio.send("again"));
    EXPECT_EQ(-4, fio.error_code);
    EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", fio.error_text);
    std::string s;
    EXPECT_EQ(-4, fio.receive(s));
    EXPECT_EQ("Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))",
              fio.error_text);
    // reset() is refused like the other calls, so it does not bring a failed channel back.
    fio.reset();
    EXPECT_EQ(
        "Stream is not ready! (Stream is not ready! (Stream is not ready! (Timed-out while "
        "waiting for sync!)))",
        fio.error_text);
    // Nothing was written by the refused calls.
    EXPECT_EQ(v, bytes());
}

TEST_F(Floppy, SynchronizedReceiveTimesOutWithoutData) {
    FloppyIO fio(image_.c_str(), FloppyIONS::F_SYNCHRONIZED);
    // The limit can be changed after opening; one second keeps the test short.
    fio.timeout = 1;
    std::string s = "kept";
    EXPECT_EQ(-2, fio.receive(s));
    // A receive that times out leaves the caller's string as it was.
    EXPECT_EQ("kept", s);
    EXPECT_EQ("Timed-out while waiting for sync!", fio.error_text);
}

TEST_F(Floppy, ReceiveKeepsTheLastGoodTextAfterAnError) {
    FloppyIO fio(image_.c_str());
    EXPECT_EQ("", fio.receive());
    poke(kRegion, "first");
    // No flag was raised here: a channel that is not synchronized takes what the region holds
    // without waiting for one.
    EXPECT_EQ("first", fio.receive());
    // The guest cut the image short: the read fails and the earlier text is returned.
    ASSERT_EQ(0, truncate(image_.c_str(), kRegion + 2));
    // Only 2 of the region's 14335 bytes are left. This form of receive() returns text and no
    // code, so a caller has to look at error_code to tell old text from new.
    EXPECT_EQ("first", fio.receive());
    EXPECT_EQ(-1, fio.error_code);
    EXPECT_EQ("I/O Stream reported no-good state while receiving!", fio.error_text);
    EXPECT_EQ("first", fio.receive());
    // The second failure is the refusal of a channel that is not ready, so the code changes from
    // -1 to -4.
    EXPECT_EQ(-4, fio.error_code);
}

TEST_F(Floppy, CreationFailures) {
    // The directory does not exist, so the image can be neither opened nor created.
    std::string bad = std::string(dir_) + "/missing/floppy.img";
    struct Case {
        int flags;
        const char* text;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {FloppyIONS::F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was spe"
         "cified!"},
    };
    for (const Case& c : cases) {
        FloppyIO fio(bad.c_str(), c.flags);
        EXPECT_FALSE(fio.ready());
        EXPECT_EQ(-3, fio.error_code);
        EXPECT_EQ(c.text, fio.error_text);
        EXPECT_EQ(-4, fio.send("x"));
        EXPECT_EQ(std::string("Stream is not ready! (") + c.text + ")", fio.error_text);
        // Nothing was ever received on this channel, so the last good text is the empty string.
        EXPECT_EQ("", fio.receive());
    }
}

TEST_F(Floppy, ExceptionsOnlyWhenAsked) {
    std::string bad = std::string(dir_) + "/missing/floppy.img";
    try {
        // The constructor itself throws, so there is no channel to ask and the code and text must
        // come from the exception.
        FloppyIO fio(bad.c_str(), FloppyIONS::F_EXCEPTIONS);
        ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-3, e.code);
        EXPECT_EQ("Error while creating floppy I/O file!", e.message);
        EXPECT_STREQ("Error while creating floppy I/O file!. Error code = -3", e.what());
    }

    // With F_NOCREATE the first failed open must not throw before the file is created.
    FloppyIO fio(image_.c_str(), FloppyIONS::F_EXCEPTIONS | FloppyIONS::F_NOCREATE);
    EXPECT_TRUE(fio.ready());
    EXPECT_TRUE(fio.use_exceptions);
    EXPECT_EQ((size_t)kImage, bytes().size());
    EXPECT_EQ(2, fio.send("ok"));
    try {
        fio.set_error(-7, "custom");
        ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-7, e.code);
        EXPECT_STREQ("custom. Error code = -7", e.what());
    }
    // The error is stored before the throw, so the channel still shows it after the catch.
    EXPECT_EQ(-7, fio.error_code);
    EXPECT_EQ("custom", fio.error_text);

    FloppyIO quiet(image_.c_str());
    // Without exceptions set_error() returns the code it was given, and a newer text goes in front
    // of the older one in brackets.
    EXPECT_EQ(-7, quiet.set_error(-7, "custom"));
    EXPECT_EQ(-8, quiet.set_error(-8, "newer"));
    EXPECT_EQ("newer (custom)", quiet.error_text);
}

TEST_F(Floppy, ImageStaysOnDiskAfterTheChannel) {
    { FloppyIO fio(image_.c_str()); }
    // The channel is already gone here; its destructor must leave the image, which the other side
    // may still need.
    EXPECT_EQ((size_t)kImage, bytes().size());
}

}  // namespace
