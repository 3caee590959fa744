// Record streams: round trips over sockets, files and memory, record
// positioning, bounded decoding of bad records, datagrams and the block-size
// variables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileDesc.h"
#include "LogCapture.h"
#include "NetRecordStream.h"
#include "QvStream.h"
#include "QvString.h"
#include "TestSupport.h"

namespace {

// Encodes values through a QvStream over a socket, a file or memory, decodes them through a stream
// in the other direction and compares the two. The wire form carries lengths and values but no
// types, so a reader has to route the same kinds in the same order as the writer. Values are
// buffered until endofrecord or xdrbuf_flush completes the record, and a reader moves between
// records with skiprecord, nextRecord or a change of direction. Further tests feed in damaged or
// oversized records by hand and check the result, the untouched target and the log. Memory records
// and decoded blocks are malloc buffers that the tests free, directly or by routing them in
// XDR_FREE mode.
std::string pattern(size_t n) {
    std::string s(n, ' ');
    // The step of 7 visits all 26 letters and i / 26 shifts each following run by one: index 0
    // gives 'a', index 26 gives (182 + 1) % 26 = 1, so 'b'. A 4096-byte piece that is lost or
    // repeated therefore changes the text.
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Two connected TCP sockets on loopback.
void tcpPair(int fds[2]) {
    int lsn = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lsn, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below writes the chosen port into the same
    // address, which connect then uses.
    a.sin_port = 0;
    ASSERT_EQ(::bind(lsn, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(::listen(lsn, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(lsn, (sockaddr*)&a, &len), 0);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    // The connection completes in the listen backlog, so one thread can connect first and accept
    // afterwards.
    ASSERT_EQ(::connect(c, (sockaddr*)&a, sizeof a), 0);
    int s = ::accept(lsn, nullptr, nullptr);
    ASSERT_GE(s, 0);
    ::close(lsn);
    fds[0] = c;
    fds[1] = s;
}

// Selects the transport in exchange and, through kindName, the name of the test instance.
enum Kind { UNIX_STREAM, TCP, FILE_STREAM, MEMORY };

// The script for one end; exchange hands it a stream already set to encode or decode.
typedef std::function<void(QvStream&)> Side;

// Runs `write` on an encoding stream and `read` on a decoding stream over one
// transport. Socket ends run at once (the writer on a thread of its own, which
// closes its end when done); file and memory ends one after the other.
void exchange(Kind kind, const Side& write, const Side& read) {
    switch (kind) {
    case UNIX_STREAM:
    case TCP: {
        int fds[2];
        if (kind == UNIX_STREAM)
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        else
            tcpPair(fds);
        // A record of 300000 bytes may not fit in the socket buffers, so writing and reading have
        // to overlap. The stream closes its descriptor when the lambda ends, which is what gives
        // the reader its end of file.
        std::thread writer([&] {
            QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
            write(out);
        });
        {
            // This stream closes its end before the join. If read gives up early, a writer blocked
            // on a full socket then gets an error instead of waiting forever.
            QvStream in(new FileDesc(fds[1]), XDR_DECODE, true);
            read(in);
        }
        writer.join();
        break;
    }
    case FILE_STREAM: {
        qvtest::TempDir dir;
        std::string path = dir.file("records");
        {
            FileDesc* fd = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_NE(fd, nullptr);
            QvStream out(fd, XDR_ENCODE, true);
            write(out);
        }
        // The writer's stream is gone by now, so its data is in the file, and a fresh descriptor
        // starts reading at offset 0.
        FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        QvStream in(fd, XDR_DECODE, true);
        read(in);
        break;
    }
    case MEMORY: {
        // The encoder fills d with a buffer and its size, and the decoder reads from that buffer,
        // so it is freed only after both streams are gone.
        datum d;
        {
            QvStream out(&d, XDR_ENCODE);
            write(out);
        }
        {
            QvStream in(&d, XDR_DECODE);
            read(in);
        }
        std::free(d.dptr);
        break;
    }
    }
}

class StreamRoundTrip : public ::testing::TestWithParam<Kind> {};

// The test framework accepts only letters, digits and underscores in these names, and they must
// differ between instances.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
    case UNIX_STREAM: return "UnixStream";
    case TCP: return "Tcp";
    case FILE_STREAM: return "File";
    case MEMORY: return "Memory";
    }
    return "Unknown";
}

TEST_P(StreamRoundTrip, ScalarsStringsAndByteBlocks) {
    const std::string long_text = pattern(300000);  // many record fragments
    const std::string block_bytes = pattern(70001); // not a multiple of 4
    exchange(
        GetParam(),
        [&](QvStream& s) {
            // The extremes of each width show up lost sign bits and truncation.
            int i_min = INT_MIN, i_neg = -1, i_max = INT_MAX;
            unsigned u_max = UINT_MAX;
            long long ll_min = LLONG_MIN;
            unsigned long long ull_max = ULLONG_MAX;
            // Needs more than 32 bits, so a long cut down to an int would come back different.
            long l = -1234567890123L;
            bool b = true;
            // 3.25 has an exact binary form, so the reader can compare with plain equality.
            double dbl = 3.25;
            short sh = -7;
            // The lengths 23 and 24 straddle a storage boundary: the reader checks that a decoded
            // string of 23 characters is not on the heap.
            string empty, s23(pattern(23).c_str()), s24(pattern(24).c_str()), slong(long_text.c_str());
            datum none, small, big;
            char five[5] = {1, 2, 3, 4, 5};
            small.dptr = five;
            // Five bytes are padded to eight on the wire, but the size that comes back must be 5.
            small.dsize = 5;
            big.dptr = const_cast<char*>(block_bytes.data());
            big.dsize = (int)block_bytes.size();
            char* cstr = const_cast<char*>("c text");
            xdr_op mode = XDR_DECODE;
            EXPECT_TRUE(s.route(i_min) && s.route(i_neg) && s.route(i_max) && s.route(u_max));
            EXPECT_TRUE(s.route(ll_min) && s.route(ull_max) && s.route(l) && s.route(b) && s.route(dbl) && s.route(sh));
            EXPECT_TRUE(s.route(empty) && s.route(s23) && s.route(s24) && s.route(slong));
            // The block is passed once by pointer and otherwise by reference; both forms must
            // produce the same encoding. An empty block goes first.
            EXPECT_TRUE(s.route(none) && s.route(&small) && s.route(big));
            EXPECT_TRUE(s.route(cstr) && s.route_enum(mode));
            EXPECT_TRUE(s.endofrecord(1));
        },
        [&](QvStream& s) {
            // The starting values differ from the ones sent, so a route call that reports success
            // without storing anything is caught.
            int i_min = 0, i_neg = 0, i_max = 0;
            unsigned u_max = 0;
            long long ll_min = 0;
            unsigned long long ull_max = 0;
            long l = 0;
            bool b = false;
            double dbl = 0;
            short sh = 0;
            // The first string starts as "x" to show that decoding an empty string clears the old
            // text.
            string empty("x"), s23, s24, slong;
            datum none, small, big;
            char* cstr = nullptr;
            xdr_op mode = XDR_ENCODE;
            ASSERT_TRUE(s.route(i_min) && s.route(i_neg) && s.route(i_max) && s.route(u_max));
            EXPECT_EQ(i_min, INT_MIN);
            EXPECT_EQ(i_neg, -1);
            EXPECT_EQ(i_max, INT_MAX);
            EXPECT_EQ(u_max, UINT_MAX);
            ASSERT_TRUE(s.route(ll_min) && s.route(ull_max) && s.route(l) && s.route(b) && s.route(dbl) && s.route(sh));
            EXPECT_EQ(ll_min, LLONG_MIN);
            EXPECT_EQ(ull_max, ULLONG_MAX);
            EXPECT_EQ(l, -1234567890123L);
            EXPECT_TRUE(b);
            EXPECT_EQ(dbl, 3.25);
            EXPECT_EQ(sh, -7);
            ASSERT_TRUE(s.route(empty) && s.route(s23) && s.route(s24) && s.route(slong));
            EXPECT_EQ(empty.length(), 0);
            EXPECT_EQ(std::string(s23.c_str()), pattern(23));
            EXPECT_FALSE(s23.onHeap());
            EXPECT_EQ(std::string(s24.c_str()), pattern(24));
            EXPECT_EQ(std::string(slong.c_str(), slong.length()), long_text);
            ASSERT_TRUE(s.route(none) && s.route(&small) && s.route(big));
            // An empty block decodes to a null pointer and size 0, not to an allocation of no
            // bytes.
            EXPECT_EQ(none.dptr, nullptr);
            EXPECT_EQ(none.dsize, 0);
            ASSERT_EQ(small.dsize, 5);
            EXPECT_EQ(std::memcmp(small.dptr, "\1\2\3\4\5", 5), 0);
            ASSERT_EQ(big.dsize, (int)block_bytes.size());
            EXPECT_EQ(std::memcmp(big.dptr, block_bytes.data(), block_bytes.size()), 0);
            ASSERT_TRUE(s.route(cstr) && s.route_enum(mode));
            EXPECT_STREQ(cstr, "c text");
            EXPECT_EQ(mode, XDR_DECODE);
            // Nothing is left in the record.
            int more;
            EXPECT_FALSE(s.route(more));
            // Freeing mode gives the decoded blocks back.
            s.setOp(XDR_FREE);
            // The same route calls that decoded the blocks now release them. They also null the
            // pointers, so a second release would find nothing to free.
            EXPECT_TRUE(s.route(small) && s.route(big) && s.route(cstr));
            EXPECT_EQ(small.dptr, nullptr);
            EXPECT_EQ(small.dsize, 0);
            EXPECT_EQ(big.dptr, nullptr);
            EXPECT_EQ(cstr, nullptr);
        });
}

TEST_P(StreamRoundTrip, SkiprecordMovesToTheNextRecord) {
    exchange(
        GetParam(),
        [](QvStream& s) {
            int a = 1, b = 2, c = 3, d = 4;
            // Stays unread on the other side, so skiprecord has real data to discard.
            string rest("rest of the first record");
            EXPECT_TRUE(s.route(a) && s.route(b) && s.route(rest) && s.endofrecord(1));
            EXPECT_TRUE(s.route(c) && s.endofrecord(1));
            EXPECT_TRUE(s.route(d) && s.endofrecord(1));
        },
        [](QvStream& s) {
            int v = 0;
            ASSERT_TRUE(s.route(v));
            EXPECT_EQ(v, 1);
            EXPECT_TRUE(s.skiprecord());
            // Already at the start of the second record: nextRecord drops nothing.
            EXPECT_TRUE(s.nextRecord());
            ASSERT_TRUE(s.route(v));
            EXPECT_EQ(v, 3);
            // The record is used up: reads fail until the stream moves on.
            EXPECT_FALSE(s.route(v));
            // Here nextRecord does move: the second record has been read to its end, unlike the
            // earlier call, which found a record not yet started.
            EXPECT_TRUE(s.nextRecord());
            ASSERT_TRUE(s.route(v));
            EXPECT_EQ(v, 4);
            // No further record: the skip itself succeeds, the read fails.
            s.skiprecord();
            // With the input exhausted, the failure surfaces on the first read and not on the skip
            // before it.
            EXPECT_FALSE(s.route(v));
        });
}

TEST_P(StreamRoundTrip, RawRecordBodyReadsTheRestOfTheRecord) {
    exchange(
        GetParam(),
        [](QvStream& s) {
            s.setRouteFlag(0xBC0000E4);
            int n = 42;
            string name("machine group");
            EXPECT_TRUE(s.routeHeader() && s.route(n) && s.route(name) && s.endofrecord(1));
            int after = 7;
            EXPECT_TRUE(s.route(after) && s.endofrecord(1));
        },
        [](QvStream& s) {
            // The header has to be consumed first, because readRecordBody takes whatever is left
            // and the body must begin at n.
            ASSERT_TRUE(s.routeHeader());
            EXPECT_EQ(s.routeFlag(), 0xBC0000E4u);
            datum body;
            ASSERT_TRUE(s.readRecordBody(body));
            // The body decodes through a memory stream...
            {
                // The raw body needs no extra framing from the caller: a memory stream opened on
                // it starts straight at n.
                QvStream m(&body, XDR_DECODE);
                int n = 0;
                string name;
                ASSERT_TRUE(m.route(n) && m.route(name));
                EXPECT_EQ(n, 42);
                EXPECT_EQ(std::string(name.c_str()), "machine group");
            }
            // ...and can be written on into another record unchanged.
            datum copy;
            {
                QvStream w(&copy, XDR_ENCODE);
                // The flush completes the record, so copy holds the finished bytes when the next
                // stream opens it.
                EXPECT_TRUE(w.writeRecordBody(body) && w.xdrbuf_flush());
            }
            {
                QvStream m(&copy, XDR_DECODE);
                int n = 0;
                ASSERT_TRUE(m.route(n));
                EXPECT_EQ(n, 42);
            }
            std::free(copy.dptr);
            // Releases the body through the stream; the memory stream above only read from it.
            s.setOp(XDR_FREE);
            s.route(body);
            EXPECT_EQ(body.dptr, nullptr);
            // The stream stands at the end of the record; the next one follows.
            s.decode();
            EXPECT_TRUE(s.nextRecord());
            int after = 0;
            ASSERT_TRUE(s.route(after));
            EXPECT_EQ(after, 7);
        });
}

// Runs the three parameterised tests over four transports, twelve instances in all.
INSTANTIATE_TEST_SUITE_P(Transports, StreamRoundTrip, ::testing::Values(UNIX_STREAM, TCP, FILE_STREAM, MEMORY),
                         kindName);

// ---------------------------------------------------------------- conversations

// A request and reply exchange: each side switches direction and the other
// side's record follows, also after a partial read and an explicit skip.
TEST(StreamConversation, TurnsBetweenRequestsAndReplies) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread server([&] {
        QvStream s(new FileDesc(fds[1]), XDR_DECODE, true);
        for (int round = 1; round <= 3; ++round) {
            // After round 2 the explicit skip has already passed the rest of the request, so this
            // call must not drop the request of round 3 as well.
            s.decode();
            int req = 0, extra = 0;
            // A failed assertion leaves only this lambda. The stream then closes its end, and the
            // client's next read fails instead of waiting.
            ASSERT_TRUE(s.route(req));
            EXPECT_EQ(req, round * 10);
            if (round == 2)
                EXPECT_TRUE(s.skiprecord());  // leaves `extra` unread
            else
                ASSERT_TRUE(s.route(extra));
            s.encode();
            int reply = req + 1;
            EXPECT_TRUE(s.route(reply) && s.endofrecord(1));
        }
    });
    QvStream c(new FileDesc(fds[0]), XDR_ENCODE, true);
    c.setRouteFlag(0x1C000020);
    for (int round = 1; round <= 3; ++round) {
        c.encode();
        // The second value is there to be left unread in round 2, so the server turns round in the
        // middle of a record.
        int req = round * 10, extra = -round;
        ASSERT_TRUE(c.route(req) && c.route(extra) && c.endofrecord(1));
        if (round == 3) c.setOp(XDR_FREE);  // freeing in between does not hide the turn
        c.decode();
        int reply = 0;
        // Request 10 brings reply 11, 20 brings 21 and 30 brings 31, so a reply from the wrong
        // round is noticed.
        ASSERT_TRUE(c.route(reply)) << "round " << round;
        EXPECT_EQ(reply, round * 10 + 1);
    }
    server.join();
}

// Over a socket the fragments of a record go out gathered and arrive read
// ahead: the bytes are those a memory stream writes, records larger than a
// gathered write and records that follow each other in one read both come
// through, and a record that is not ended stays unsent until it is.
TEST(StreamConversation, GatheredWritesCarryTheSameBytes) {
    // More than three transport chunks plus an odd remainder, so the text spans several gathered
    // writes and ends partway through one.
    const std::string big = pattern(3 * NetRecordStream::TRANSPORT_CHUNK + 123);
    // Writes two records, a long one and a short one. Running the same lambda on both streams
    // makes their bytes directly comparable.
    auto write = [&](QvStream& s) {
        int one = 1;
        string text(big.c_str());
        string small("small");
        return s.route(one) && s.route(text) && s.endofrecord(1) && s.route(small) && s.endofrecord(1);
    };
    datum mem = {nullptr, 0};
    {
        QvStream m(&mem, XDR_ENCODE);
        ASSERT_TRUE(write(m));
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string wire;
    // Reads while the stream writes, since the data may exceed the socket buffer, and stops at end
    // of file.
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) wire.append(buf, (size_t)n);
    });
    {
        // The inner scope closes the socket when it ends. Without that the reader would see no end
        // of file and the join below would hang.
        QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
        ASSERT_TRUE(write(out));
    }
    reader.join();
    ::close(fds[1]);
    // Compares the complete output, fragment headers included, so the split into fragments must
    // match as well as the values.
    EXPECT_EQ(std::string(mem.dptr, (size_t)mem.dsize), wire);

    // Read back through a socket stream: both records, in order.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Sends both records in one write from its own thread, because the write can block until the
    // decoder below takes data.
    std::thread feeder([&] {
        ASSERT_EQ((ssize_t)wire.size(), ::write(fds[0], wire.data(), wire.size()));
        ::close(fds[0]);
    });
    {
        QvStream in(new FileDesc(fds[1]), XDR_DECODE, true);
        int one = 0;
        string text, small;
        ASSERT_TRUE(in.route(one) && in.route(text));
        EXPECT_EQ(1, one);
        EXPECT_EQ(big, text.c_str());
        // The first record is used up but still current; the second string cannot be read until
        // the stream moves on.
        ASSERT_TRUE(in.skiprecord());
        ASSERT_TRUE(in.route(small));
        EXPECT_STREQ("small", small.c_str());
    }
    feeder.join();
    std::free(mem.dptr);

    // Nothing of a record that was not ended is on the wire before it ends,
    // and all of it is once it does.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
        string text(pattern(10000).c_str());
        // The text overflows two fragments, so full fragments exist by now and still have to be
        // held back.
        ASSERT_TRUE(out.route(text));
        char c;
        // The call does not wait, and -1 means that no byte has arrived.
        EXPECT_EQ(-1, ::recv(fds[1], &c, 1, MSG_DONTWAIT));
        ASSERT_TRUE(out.endofrecord(1));
        // Larger than the expected 10016 bytes, so surplus output would show in the count.
        std::string got(20000, '\0');
        ssize_t n = ::recv(fds[1], &got[0], got.size(), MSG_DONTWAIT);
        // The payload of 4 + 10000 bytes is more than two fragments hold and less than three,
        // which adds three 4-byte headers: 10016. The sum assumes the default send block size.
        EXPECT_EQ(4 + 10000 + 3 * 4, n);  // length and text, in three fragments of 4096 bytes at most
    }
    ::close(fds[1]);
}

TEST(StreamConversation, ClosedPeerIsABrokenConnection) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[0]);
    QvStream s(new FileDesc(fds[1]), XDR_DECODE, true);
    int v;
    EXPECT_FALSE(s.route(v));
    // ioFailed separates a lost connection from a record that merely has no more data.
    EXPECT_TRUE(s.ioFailed());
    EXPECT_TRUE(log.contains("End of file on fd"));
    // Writing to the closed peer fails without a signal.
    s.encode();
    EXPECT_TRUE(s.route(v));  // buffered
    // Ending the record triggers the actual write, so the lost peer is noticed here and not at
    // route.
    EXPECT_FALSE(s.endofrecord(1));
}

TEST(StreamConversation, ReadTimesOut) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The interval is static and shared by all streams. The code up to the restore uses only
    // EXPECT checks, because an ASSERT that returned early would leave the short timeout in force
    // for later tests.
    int saved = NetRecordStream::timeout_interval;
    NetRecordStream::timeout_interval = 1;
    {
        QvStream s(new FileDesc(fds[1]), XDR_DECODE, true);
        int v;
        // The other end is still open, so the read fails for lack of data and not because of an
        // end of file.
        EXPECT_FALSE(s.route(v));
        EXPECT_TRUE(s.ioFailed());
    }
    NetRecordStream::timeout_interval = saved;
    ::close(fds[0]);
    EXPECT_TRUE(log.contains("No data arrived within 1 seconds"));
}

// A read deadline fails a read that has no data by then, whatever the
// timeout; the stream's first write (its answer) ends the deadline.
TEST(StreamConversation, ReadDeadlineHoldsUntilTheStreamAnswers) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        QvStream s(new FileDesc(fds[1]), XDR_DECODE, true);
        // The deadline is in milliseconds on the clock of steadyNowMs. One millisecond in the past
        // makes it expired before the read begins.
        s.setReadDeadline(NetRecordStream::steadyNowMs() - 1);
        int v;
        EXPECT_FALSE(s.route(v));
        EXPECT_TRUE(s.ioFailed());
    }
    ::close(fds[0]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        QvStream s(new FileDesc(fds[1]), XDR_ENCODE, true);
        // The deadline has expired before the stream writes, yet the write must succeed and lift
        // it for the read that follows.
        s.setReadDeadline(NetRecordStream::steadyNowMs() - 1);
        int answer = 7;
        ASSERT_TRUE(s.route(answer) && s.endofrecord(1));
        // The peer replies only after the deadline has passed.
        QvStream peer(new FileDesc(fds[0]), XDR_DECODE, true);
        int got = 0;
        ASSERT_TRUE(peer.route(got));
        EXPECT_EQ(7, got);
        peer.skiprecord();
        peer.encode();
        int reply = 9;
        ASSERT_TRUE(peer.route(reply) && peer.endofrecord(1));
        // The stream turns to reading for the first time after its answer; an expired deadline
        // still in force could fail this read.
        s.decode();
        int v = 0;
        EXPECT_TRUE(s.route(v));
        EXPECT_EQ(9, v);
    }
}

// ---------------------------------------------------------------- bad records

// A record built in memory from an int, a string and a byte block.
datum sampleRecord() {
    datum d;
    QvStream s(&d, XDR_ENCODE);
    int n = 12345;
    string text(pattern(1000).c_str());
    std::string bytes = pattern(333);
    datum block;
    // The block borrows the bytes, which therefore have to live until the route call has copied
    // them.
    block.dptr = const_cast<char*>(bytes.data());
    block.dsize = (int)bytes.size();
    string tail("tail");
    // The flush completes the record before d is returned. The buffer then belongs to the caller,
    // who releases it with free.
    EXPECT_TRUE(s.route(n) && s.route(text) && s.route(block) && s.route(tail) && s.xdrbuf_flush());
    return d;
}

// Decodes what sampleRecord wrote; returns whether all of it came back.
bool decodeSample(datum& d) {
    QvStream s(&d, XDR_DECODE);
    int n = 0;
    string text, tail;
    datum block;
    // The chain stops at the first failure, so later fields are not read from a stream that is
    // already out of step.
    bool ok = s.route(n) && s.route(text) && s.route(block) && s.route(tail);
    // Frees a decoded block even when the tail failed; if decoding stopped before the block, the
    // pointer is null and free does nothing.
    std::free(block.dptr);
    return ok;
}

TEST(StreamBadRecords, TruncatedMemoryRecordsFailAtEveryCut) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    datum whole = sampleRecord();
    // In order: the fragment header, the int, the text with its length, 333 bytes padded to 336
    // with their length, and the tail with its length. Together 1360 bytes.
    ASSERT_EQ(whole.dsize, 4 + 4 + (4 + 1000) + (4 + 336) + (4 + 4));
    datum copy = whole;
    EXPECT_TRUE(decodeSample(copy));
    // The tail has four letters and no padding, so even the last cut, at 1359, removes a byte that
    // matters.
    for (int cut = 0; cut < whole.dsize; ++cut) {
        datum part;
        // An allocation of exactly the cut size lets a memory checker catch a read past the end.
        // Size 0 is raised to 1 because malloc(0) may return null.
        part.dptr = static_cast<char*>(std::malloc(cut ? cut : 1));
        std::memcpy(part.dptr, whole.dptr, cut);
        part.dsize = cut;
        EXPECT_FALSE(decodeSample(part)) << "cut at " << cut;
        std::free(part.dptr);
    }
    std::free(whole.dptr);
}

TEST(StreamBadRecords, GarbledRecordsNeverCrash) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    datum whole = sampleRecord();
    // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
    unsigned seed = 12345;
    for (int round = 0; round < 400; ++round) {
        datum bad;
        bad.dsize = whole.dsize;
        bad.dptr = static_cast<char*>(std::malloc(bad.dsize));
        std::memcpy(bad.dptr, whole.dptr, bad.dsize);
        // Changes one to four bytes: round 0 changes one, round 3 four, and round 4 starts again
        // at one.
        for (int k = 0; k < 1 + round % 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The lowest bits of this kind of generator repeat quickly, so the position comes from
            // higher ones. The remainder keeps it inside the record.
            int at = (int)((seed >> 8) % (unsigned)bad.dsize);
            seed = seed * 1103515245u + 12345u;
            bad.dptr[at] = (char)(seed >> 16);
        }
        decodeSample(bad);  // either result; no crash, no leak
        std::free(bad.dptr);
    }
    std::free(whole.dptr);
}

// A record whose string claims a length that the limit or the record refuses.
datum recordWithStringLength(unsigned claimed, unsigned present) {
    datum d;
    QvStream s(&d, XDR_ENCODE);
    u_int n = claimed;
    // Writes the count straight to the underlying XDR stream, because routing a real string would
    // write its true length.
    EXPECT_TRUE(xdr_u_int(s.stream, &n));
    std::string bytes = pattern(present);
    // Adds the bytes without a count of their own, so the claimed number stands as the length in
    // front of them.
    EXPECT_TRUE(s.route_opaque(const_cast<char*>(bytes.data()), present));
    EXPECT_TRUE(s.xdrbuf_flush());
    return d;
}

TEST(StreamBadRecords, OversizedLengthsAreRefused) {
    // Two cases exceed the limit itself. The other two pass it but promise more than the record
    // holds, such as 40 bytes where 16 are present. As a signed int 0xFFFFFFF0 would be -16, so a
    // signed comparison would let it through.
    struct Case {
        unsigned claimed;
        unsigned present;
        const char* log_part;
    } cases[] = {
        {0xFFFFFFF0u, 16, "above the limit"},
        {NetStream::DEFAULT_STRING_LIMIT + 1, 16, "above the limit"},
        {100000, 16, "more than the"},
        {40, 16, "more than the"},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log(qvtest::ALL_FLAGS);
        datum d = recordWithStringLength(c.claimed, c.present);
        {
            QvStream s(&d, XDR_DECODE);
            string text("unchanged");
            EXPECT_FALSE(s.route(text)) << c.claimed;
            // A refused length must leave the target as it was, neither cleared nor partly filled.
            EXPECT_EQ(std::string(text.c_str()), "unchanged");
        }
        {
            // Strings and byte blocks share the form of a count followed by bytes, so the same
            // record also tests the block decoder.
            QvStream s(&d, XDR_DECODE);
            datum block;
            EXPECT_FALSE(s.route(block)) << c.claimed;
            EXPECT_EQ(block.dptr, nullptr);
        }
        // The log text tells which of the two checks refused the length.
        EXPECT_TRUE(log.contains(c.log_part)) << c.claimed << ": " << log.text();
        std::free(d.dptr);
    }
}

TEST(StreamBadRecords, StreamLimitsBindBothDirections) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        // The limit is inclusive: 16 characters pass and 17 are refused.
        s.setStringLimit(16);
        string ok(pattern(16).c_str()), too_long(pattern(17).c_str());
        EXPECT_TRUE(s.route(ok));
        EXPECT_FALSE(s.route(too_long));
        // Raised so that the longer string gets into the record at all; the reader needs it there
        // to refuse it.
        s.setStringLimit(NetStream::DEFAULT_STRING_LIMIT);
        EXPECT_TRUE(s.route(too_long) && s.xdrbuf_flush());
    }
    QvStream s(&d, XDR_DECODE);
    // The limit belongs to a stream and does not travel with the data, so the decoder sets its
    // own.
    s.setStringLimit(16);
    string a, b;
    EXPECT_TRUE(s.route(a));
    EXPECT_FALSE(s.route(b));
    EXPECT_TRUE(log.contains("above the limit of 16 bytes"));
    std::free(d.dptr);
}

// Raw bytes on a socket: a record whose last fragment ends early because the
// sender went away.
TEST(StreamBadRecords, TruncatedSocketRecordFailsCleanly) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The first word marks a last fragment of 100 bytes and the second a string of 50. That length
    // fits the fragment, so decoding starts, but only 8 bytes of text follow. The text words need
    // no byte swap, as their bytes are equal.
    uint32_t words[] = {htonl(0x80000000u | 100), htonl(50), 0x61616161, 0x62626262};
    ASSERT_EQ(::write(fds[0], words, sizeof words), (ssize_t)sizeof words);
    ::close(fds[0]);
    QvStream s(new FileDesc(fds[1]), XDR_DECODE, true);
    string text;
    EXPECT_FALSE(s.route(text));
    // The end of the socket is what cut the record short, so it counts as an input failure too.
    EXPECT_TRUE(s.ioFailed());
    EXPECT_TRUE(log.contains("the record ended inside a string"));
}

TEST(StreamBadRecords, RecordBodyAboveTheLimitIsRefused) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        std::string bytes = pattern(4096);
        // The bytes carry no count, so the limit has to be applied to the amount left in the
        // record.
        EXPECT_TRUE(s.route_opaque(const_cast<char*>(bytes.data()), 4096) && s.xdrbuf_flush());
    }
    QvStream s(&d, XDR_DECODE);
    s.setBytesLimit(1024);
    datum body;
    EXPECT_FALSE(s.readRecordBody(body));
    // A refused body leaves no partial buffer for the caller to free.
    EXPECT_EQ(body.dptr, nullptr);
    EXPECT_TRUE(log.contains("above the limit of 1024 bytes"));
    std::free(d.dptr);
}

TEST(StreamBadRecords, BadConnectionHeaderVersionIsRefused) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        u_int word = 0x1C000020;
        int version = 0;
        // The two halves of a header are written separately, because routeHeader would send the
        // current version instead of 0.
        EXPECT_TRUE(xdr_u_int(s.stream, &word) && xdr_int(s.stream, &version) && s.xdrbuf_flush());
    }
    QvStream s(&d, XDR_DECODE);
    EXPECT_FALSE(s.routeHeader());
    // The refused version is not stored; the stream keeps the value it started with.
    EXPECT_EQ(s.peerVersion(), NetStream::CURRENT_VERSION);
    EXPECT_TRUE(log.contains("protocol version 0"));
    std::free(d.dptr);
}

// ---------------------------------------------------------------- settings

TEST(StreamSettings, PeerVersionBelongsToTheStream) {
    qvtest::TempDir dir;
    FileDesc* fd = FileDesc::open(dir.file("spool").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(fd, nullptr);
    QvStream file(fd, XDR_ENCODE, true);
    datum d;
    QvStream mem(&d, XDR_ENCODE);
    // With no header read, a stream takes its peer to be at 233.
    EXPECT_EQ(file.peerVersion(), 233);
    EXPECT_EQ(mem.peerVersion(), 233);
    EXPECT_EQ(mem.getCommonVersion(), 233);
    // Another stream's peer does not change these.
    QvStream older(&d, XDR_DECODE);
    older.setPeerVersion(150);
    EXPECT_EQ(mem.peerVersion(), 233);
    // The common version is the lower of the two sides: 150 against 233 gives 150, and 300 further
    // down gives 233.
    EXPECT_EQ(older.getCommonVersion(), 150);
    older.setPeerVersion(300);
    EXPECT_EQ(older.getCommonVersion(), 233);
}

TEST(StreamSettings, ConnectionHeaderCarriesRouteWordAndVersion) {
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        s.setRouteFlag(0xDA00004F);
        // The flush ends the first record, so the header written by hand lands in a second record
        // of the same buffer.
        EXPECT_TRUE(s.routeHeader() && s.xdrbuf_flush());
        // An older sender's header, written by hand.
        u_int word = 0xBC0000E4;
        int version = 150;
        EXPECT_TRUE(xdr_u_int(s.stream, &word) && xdr_int(s.stream, &version) && s.xdrbuf_flush());
    }
    QvStream s(&d, XDR_DECODE);
    ASSERT_TRUE(s.routeHeader());
    EXPECT_EQ(s.routeFlag(), 0xDA00004Fu);
    EXPECT_EQ(s.peerVersion(), 233);
    ASSERT_TRUE(s.nextRecord());
    ASSERT_TRUE(s.routeHeader());
    EXPECT_EQ(s.routeFlag(), 0xBC0000E4u);
    // 233 is also the starting value, so it is the 150 that proves the version comes from the
    // wire.
    EXPECT_EQ(s.peerVersion(), 150);
    std::free(d.dptr);
}

TEST(StreamSettings, ListSettingsDefaults) {
    QvStream s;
    EXPECT_EQ(s.refreshRoute(), CLEAR_LIST);
    s.setRefreshRoute(UPDATE_ONLY);
    EXPECT_EQ(s.refreshRoute(), NetRecordStream::UPDATE_ONLY);
    s.setRefreshRoute(7);  // a value from the wire is kept as it came
    EXPECT_EQ((int)s.refreshRoute(), 7);
    EXPECT_EQ(s.routeListLocate(), 2);
    EXPECT_EQ(s.routeListOwner(), 2);
    EXPECT_EQ(s.routeFlag(), 0u);
    EXPECT_EQ(s.idle_state, 0u);
}

TEST(StreamSettings, StreamWithoutTransport) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    QvStream s;
    EXPECT_EQ(s.get_fd(), -1);
    char buf[8] = {};
    // Without a descriptor the transfer calls report -1 instead of touching memory or a stray
    // file.
    EXPECT_EQ(s.read(buf, 8), -1);
    EXPECT_EQ(s.write(buf, 8), -1);
    EXPECT_EQ(s.send(buf, 8), -1);
    EXPECT_EQ(s.recvfrom(buf, 8), -1);
    EXPECT_EQ(s.sendto(buf, 8), -1);
    int v = 1;
    // Routing only fills the buffer and so succeeds; the missing transport shows when the record
    // has to go out.
    EXPECT_TRUE(s.route(v));
    EXPECT_FALSE(s.endofrecord(1));
    EXPECT_TRUE(log.contains("bool_t NetStream::endofrecord(bool_t), fd = -1.\n"));
    s.skiprecord();
    EXPECT_TRUE(log.contains("bool_t NetStream::skiprecord(), fd = -1.\n"));
}

TEST(StreamSettings, RecordTraceShowsTheDescriptor) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
    int v = 5;
    EXPECT_TRUE(out.route(v) && out.endofrecord(1));
    // The full stop and newline after the number keep descriptor 3 from matching a line about 31.
    EXPECT_TRUE(log.contains("bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(fds[0]) + ".\n"));
    ::close(fds[1]);
}

// ---------------------------------------------------------------- files and memory

// The spool-file cycle: one stream over one file, saved and loaded in turns,
// the position moved to 0 each time, a shorter record over a longer one.
TEST(StreamFiles, SaveAndLoadInPlace) {
    qvtest::TempDir dir;
    FileDesc* fd = FileDesc::open(dir.file("keys").c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_NE(fd, nullptr);
    // Built without the third argument, so the descriptor stays with the test, which also moves
    // its position underneath the stream.
    QvStream s(fd, XDR_DECODE);
    auto save = [&](int count) {
        s.encode();
        // Reading and writing advance the file offset, so both lambdas return to 0 after turning
        // the stream and before routing anything.
        ASSERT_EQ(fd->lseek(0, SEEK_SET), 0);
        int version = 233;
        // The count goes ahead of the names, as the loader has no other way to know how many
        // follow.
        ASSERT_TRUE(s.route(version) && s.route(count));
        for (int i = 0; i < count; ++i) {
            string name(("schedd" + std::to_string(i)).c_str());
            ASSERT_TRUE(s.route(name));
        }
        ASSERT_TRUE(s.endofrecord(1));
        EXPECT_EQ(fd->sync(), 0);
    };
    auto load = [&]() {
        s.decode();
        EXPECT_EQ(fd->lseek(0, SEEK_SET), 0);
        // Starting at -1 keeps a failed read from looking like an empty list, and the loop below
        // then does not run.
        int version = 0, count = -1;
        EXPECT_TRUE(s.route(version) && s.route(count));
        EXPECT_EQ(version, 233);
        for (int i = 0; i < count; ++i) {
            string name;
            EXPECT_TRUE(s.route(name));
            EXPECT_EQ(std::string(name.c_str()), "schedd" + std::to_string(i));
        }
        return count;
    };
    save(2000);
    EXPECT_EQ(load(), 2000);
    // The file is not truncated, so bytes of the 2000-name record remain after the new one.
    // Loading must stop where the short record ends.
    save(3);
    EXPECT_EQ(load(), 3);
    // Loading again without a save in between: rewind drops what was buffered.
    EXPECT_EQ(s.rewind(), 0);
    EXPECT_EQ(load(), 3);
    // An empty list is still a full record, with the version and a count of 0.
    save(0);
    EXPECT_EQ(s.rewind(), 0);
    EXPECT_EQ(load(), 0);
    delete fd;
}

TEST(StreamMemory, EncoderReusedAfterItsBufferIsReleased) {
    datum data;
    QvStream buf(&data, XDR_ENCODE);
    int first = 1;
    ASSERT_TRUE(buf.route(first) && buf.xdrbuf_flush());
    int first_size = data.dsize;
    EXPECT_GT(first_size, 0);
    // The test takes the finished buffer away and resets both fields. The encoder must see this
    // and allocate again instead of writing to freed memory.
    std::free(data.dptr);
    data.dptr = nullptr;
    data.dsize = 0;
    int second = 2;
    string end("END");
    ASSERT_TRUE(buf.route(second) && buf.route(end) && buf.xdrbuf_flush());
    QvStream in(&data, XDR_DECODE);
    int v = 0;
    string e;
    ASSERT_TRUE(in.route(v) && in.route(e));
    // Getting 2 first shows that the new buffer holds only the second record.
    EXPECT_EQ(v, 2);
    EXPECT_EQ(std::string(e.c_str()), "END");
    in.setOp(XDR_FREE);
    // This is also the buffer the stream was decoding from, so nothing may be read through it
    // afterwards.
    in.route(data);
    EXPECT_EQ(data.dptr, nullptr);
}

TEST(StreamMemory, CountedBodyCarriesAMemoryRecord) {
    // A body built in memory, sent as one counted block, decoded at the far end.
    datum body;
    {
        QvStream b(&body, XDR_ENCODE);
        string group("mg1"), end("END");
        ASSERT_TRUE(b.route(group) && b.route(end) && b.xdrbuf_flush());
    }
    datum wire;
    {
        QvStream w(&wire, XDR_ENCODE);
        // Routing the datum writes its size and then its bytes, so the finished record travels as
        // plain data inside another one.
        ASSERT_TRUE(w.route(body) && w.endofrecord(1));
    }
    // The encoder has copied the bytes into wire, so the original is no longer needed.
    std::free(body.dptr);
    QvStream r(&wire, XDR_DECODE);
    datum got;
    ASSERT_TRUE(r.route(got));
    {
        // The block that came out is itself a record and needs a second decoder to reach its
        // strings.
        QvStream m(&got, XDR_DECODE);
        string group, end;
        ASSERT_TRUE(m.route(group) && m.route(end));
        EXPECT_EQ(std::string(group.c_str()), "mg1");
        EXPECT_EQ(std::string(end.c_str()), "END");
        m.setOp(XDR_FREE);
        m.route(got);
    }
    EXPECT_EQ(got.dptr, nullptr);
    std::free(wire.dptr);
}

// ---------------------------------------------------------------- datagrams

TEST(StreamDatagrams, OneDatagramCarriesOneRecord) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, (sockaddr*)&a, sizeof a), 0);
    socklen_t alen = sizeof a;
    // The bind used port 0; the address now holds the real port and serves as the destination for
    // the sends below.
    ASSERT_EQ(::getsockname(rx, (sockaddr*)&a, &alen), 0);
    FileDesc in(rx), out(tx);

    datum rec;
    {
        QvStream s(&rec, XDR_ENCODE);
        s.setRouteFlag(0x6C0000CE);
        int beat = 99;
        string host("node01");
        ASSERT_TRUE(s.routeHeader() && s.route(beat) && s.route(host) && s.xdrbuf_flush());
    }
    // The record is built in memory first and goes out in one call, so the result equals its full
    // size, header included.
    EXPECT_EQ(NetRecordStream::sendDatagram(out, (sockaddr*)&a, sizeof a, rec), rec.dsize);
    // Bytes that are not a record are not sent.
    datum junk;
    char junk_bytes[] = "QV_HB\n";
    junk.dptr = junk_bytes;
    // Leaves out the terminating zero. The first byte, 'Q', has its top bit clear, which would
    // mark a fragment with more to follow, so these bytes cannot be one whole record.
    junk.dsize = 6;
    EXPECT_EQ(NetRecordStream::sendDatagram(out, (sockaddr*)&a, sizeof a, junk), -1);
    // ...and are dropped when they arrive.
    ASSERT_EQ(::sendto(tx, junk_bytes, 6, 0, (sockaddr*)&a, sizeof a), 6);

    datum got;
    sockaddr_storage from;
    socklen_t flen = sizeof from;
    // The valid datagram was sent before the junk, so it is the first to be received.
    ASSERT_EQ(NetRecordStream::receiveDatagram(in, got, (sockaddr*)&from, &flen), rec.dsize);
    {
        QvStream s(&got, XDR_DECODE);
        int beat = 0;
        string host;
        ASSERT_TRUE(s.routeHeader() && s.route(beat) && s.route(host));
        EXPECT_EQ(s.routeFlag(), 0x6C0000CEu);
        EXPECT_EQ(beat, 99);
        EXPECT_EQ(std::string(host.c_str()), "node01");
    }
    // The receive call allocated this buffer for the caller to free.
    std::free(got.dptr);
    std::free(rec.dptr);
    datum none;
    // Takes the junk datagram. The sender's address is optional, hence the two null arguments.
    EXPECT_EQ(NetRecordStream::receiveDatagram(in, none, nullptr, nullptr), -1);
    EXPECT_EQ(none.dptr, nullptr);
    EXPECT_TRUE(log.contains("not one whole record"));
}

// ---------------------------------------------------------------- block sizes

TEST(StreamBlockSizes, StrictParsing) {
    // Unset and empty values give the default of 4096 without a message. Plain digits from 4096 to
    // 1048576 are taken as they are, and the other values fall back to 4096 with a log entry.
    // Leading blanks and signs are refused although strtol would accept them.
    struct Case {
        const char* value;
        unsigned size;
        bool logged;
    } cases[] = {
        {nullptr, 4096, false},
        {"", 4096, false},
        {"4096", 4096, false},
        {"8192", 8192, false},
        {"65536", 65536, false},
        {"1048576", 1048576, false},
        {"1000", 4096, true},
        {"4095", 4096, true},
        {"0", 4096, true},
        {"1048577", 4096, true},
        {"99999999999999999999999", 4096, true},
        {"8192abc", 4096, true},
        {"8k", 4096, true},
        {" 8192", 4096, true},
        {"8192 ", 4096, true},
        {"+8192", 4096, true},
        {"-8192", 4096, true},
        {"0x2000", 4096, true},
        {"81.92", 4096, true},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log(qvtest::ALL_FLAGS);
        EXPECT_EQ(NetRecordStream::parseBlockSize("QV_XDR_RECV_BLOCKSIZE", c.value), c.size)
            << (c.value ? c.value : "(unset)");
        // Compares in both directions, so an accepted value that produces a message fails as well.
        EXPECT_EQ(log.contains("QV_XDR_RECV_BLOCKSIZE"), c.logged) << (c.value ? c.value : "(unset)") << log.text();
    }
}

TEST(StreamBlockSizes, FromTheEnvironment) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    ::unsetenv("QV_XDR_SEND_BLOCKSIZE");
    ::setenv("QV_XDR_RECV_BLOCKSIZE", "8192", 1);
    EXPECT_EQ(NetRecordStream::sendBlockSize(), 4096u);
    EXPECT_EQ(NetRecordStream::recvBlockSize(), 8192u);
    ::setenv("QV_XDR_SEND_BLOCKSIZE", "garbage", 1);
    // Asked twice on purpose: both calls must fall back to 4096, while the checks below allow a
    // single message.
    EXPECT_EQ(NetRecordStream::sendBlockSize(), 4096u);
    EXPECT_EQ(NetRecordStream::sendBlockSize(), 4096u);
    // A refused value is logged once, not for every stream.
    std::string text = log.text();
    size_t first = text.find("QV_XDR_SEND_BLOCKSIZE");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("QV_XDR_SEND_BLOCKSIZE", first + 1), std::string::npos);
    // Streams made now use the sizes and still work.
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        // Longer than either block size, so the encoder has to split it at 4096 while the decoder
        // works with 8192.
        string text(pattern(20000).c_str());
        EXPECT_TRUE(s.route(text) && s.xdrbuf_flush());
    }
    {
        QvStream s(&d, XDR_DECODE);
        string text;
        EXPECT_TRUE(s.route(text));
        EXPECT_EQ(text.length(), 20000);
    }
    std::free(d.dptr);
    ::unsetenv("QV_XDR_SEND_BLOCKSIZE");
    ::unsetenv("QV_XDR_RECV_BLOCKSIZE");
}

}  // namespace
