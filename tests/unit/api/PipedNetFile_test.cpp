// File bodies over a pipe pair: whole files arrive byte-exact, and every way
// a body can go wrong is an error of the right severity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "FileDesc.h"
#include "PipedNetFile.h"
#include "QvError.h"
#include "QvStream.h"
#include "TestSupport.h"

namespace {

// Owns both ends of a pipe, fd[0] for reading and fd[1] for writing. Whoever closes an end early
// must set its entry to -1, or the destructor closes that number a second time.
struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 31 * i alone would repeat every 256 bytes, and a block shifted by 256 would look right. The
    // i / 251 term breaks this: byte 0 is 0, while byte 256 is 7936 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 31 + i / 251);
    return s;
}

TEST(PipedNetFile, FilesArriveByteExact) {
    qvtest::TempDir dir;
    // Covers the empty file, a length that is no multiple of four, both sides of 65536, and a body
    // of many blocks.
    for (size_t n : {0ul, 1ul, 3ul, 65536ul, 65537ul, 1000003ul}) {
        std::string data = pattern(n);
        qvtest::writeFile(dir.file("src"), data);
        Pipe p;
        FileDesc wfd(p.fd[1]), rfd(p.fd[0]);
        long sent = -1, got = -1;
        // Sending needs its own thread: a pipe holds a limited amount, so the larger bodies would
        // block the writer for good if nobody read at the same time.
        std::thread sender([&] {
            std::unique_ptr<FileDesc> src(FileDesc::open(dir.file("src").c_str(), O_RDONLY));
            QvStream out(&wfd, XDR_ENCODE);
            sent = PipedNetFile(src.get(), string("src"), nullptr, &out).sendFile();
        });
        std::unique_ptr<FileDesc> dst(FileDesc::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        QvStream in(&rfd, XDR_DECODE);
        got = PipedNetFile(dst.get(), string("dst"), &in, nullptr).receiveFile();
        // The join must come before sent is read, since the other thread writes it, and before the
        // descriptors are given up.
        sender.join();
        // The Pipe closes both ends, so the FileDesc objects let go of them first.
        wfd.release();
        rfd.release();
        EXPECT_EQ((long)n, sent);
        EXPECT_EQ((long)n, got);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing up to a million bytes.
        EXPECT_TRUE(qvtest::readFile(dir.file("dst")) == data) << n;
    }
}

// Bodies written by hand: what the receiver makes of each.
TEST(PipedNetFile, BrokenBodiesAreErrorsOfTheirSeverity) {
    struct Case {
        std::string name;
        long size;
        std::vector<int> chunks;  // lengths; each followed by that many bytes (negative: the word alone)
        bool end_record, close_after;
        int severity;
    };
    // The size is sent first, then the chunks. Four bytes and a 0 word for a size of 10 end too
    // early; four bytes for a size of 3 run over; a -1 word means the sender gave up. Only the
    // case whose pipe closes in mid-record expects STREAM_GONE.
    const Case cases[] = {
        {"short of its count", 10, {4, 0}, true, false, PipedNetFile::FILE_FAILED},
        {"sender gave up", 10, {4, -1}, true, false, PipedNetFile::FILE_FAILED},
        {"chunk past the count", 3, {4}, true, false, PipedNetFile::FILE_FAILED},
        {"chunk over the limit", 1 << 20, {PipedNetFile::MAX_CHUNK + 1}, true, false, PipedNetFile::FILE_FAILED},
        {"negative size", -1, {}, true, false, PipedNetFile::FILE_FAILED},
        {"stream ends inside", 10, {4}, false, true, PipedNetFile::STREAM_GONE},
    };
    for (const Case& c : cases) {
        Pipe p;
        FileDesc wfd(p.fd[1]), rfd(p.fd[0]);
        {
            QvStream out(&wfd, XDR_ENCODE);
            long size = c.size;
            out.route(size);
            for (int len : c.chunks) {
                int word = len;
                out.route(word);
                // The over-limit length goes out as a word without its bytes. Nobody reads until
                // all is written, so a body larger than the pipe would hang here.
                if (len > 0 && len <= PipedNetFile::MAX_CHUNK) {
                    std::string bytes((size_t)len, 'x');
                    out.route_opaque(&bytes[0], (unsigned)len);
                }
            }
            if (c.end_record)
                out.endofrecord(TRUE);
            else
                out.xdrbuf_flush();
        }
        if (c.close_after) {
            close(p.fd[1]);
            p.fd[1] = -1;
        }
        wfd.release();
        qvtest::TempDir dir;
        std::unique_ptr<FileDesc> dst(FileDesc::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT, 0600));
        QvStream in(&rfd, XDR_DECODE);
        // Stays 0 when receiveFile() returns normally, so a broken body that is accepted fails the
        // comparison below.
        int severity = 0;
        try {
            PipedNetFile(dst.get(), string("dst"), &in, nullptr).receiveFile();
        } catch (QvError& e) {
            severity = e.code();
            string text;
            e.explain(text);
            EXPECT_NE(std::string::npos, std::string(text.c_str()).find("dst")) << c.name << ": " << text.c_str();
        }
        rfd.release();
        EXPECT_EQ(c.severity, severity) << c.name;
    }
}

}  // namespace
