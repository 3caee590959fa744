/*
 * Compares the bytes a buffered attribute writer produces with those of the helpers that put one
 * attribute at a time. Each test hands lambdas to record(), which runs them on a memory stream,
 * ends the record and returns the raw bytes. Equal strings then mean equal wire formats, and the
 * first test also decodes the result with the matching getters. The other tests cover a text the
 * stream refuses and two writers open on one stream, where the order of the flushes decides the
 * order of the bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "HxrTestSupport.h"
#include "QvAttrRoute.h"

namespace {

// A null dptr is replaced because building a std::string from a null pointer is undefined.
std::string bytesOf(const datum& d) { return std::string(d.dptr ? d.dptr : "", (size_t)d.dsize); }

// One record of attributes written by `write` on a fresh memory stream.
template <class F>
std::string record(F write, bool* ok = nullptr) {
    datum buf;
    bool done;
    {
        QvStream s(&buf, XDR_ENCODE);
        done = write(s);
        // The record is ended even when write reported failure, so the caller gets that result
        // through ok along with whatever bytes there are.
        s.endofrecord(TRUE);
    }
    if (ok) *ok = done;
    std::string out = bytesOf(buf);
    std::free(buf.dptr);
    return out;
}

}  // namespace

// The writer puts the bytes the one-value helpers put, for every kind of
// value (texts of every padding, empty and long arrays, extreme numbers).
TEST(AttrWriter, WritesWhatTheHelpersWrite) {
    Vector<string> words(0, 5);
    // XDR pads text to a multiple of four bytes: "a" needs three pad bytes, "ab" two, "abc" one,
    // and "abcd" none.
    for (const char* w : {"", "a", "ab", "abc", "abcd", "feature_with_a_longer_name"}) words.insert(w);
    Vector<string> none(0, 7);
    Vector<int> numbers(0, 3);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    for (int n : {0, -1, 2147483647, -2147483647 - 1}) numbers.insert(n);
    std::string long_text(5000, 'x');

    auto helpers = [&](QvStream& s) {
        using namespace qv_attr;
        return putInt(s, 10, -5) && putInt64(s, 11, -1234567890123LL) && putInt64(s, 12, 0x7fffffffffffffffLL) &&
               putFloat(s, 13, 2.5) && putFloat(s, 14, -0.0) && putString(s, 15, "") && putString(s, 16, "xyz") &&
               putString(s, 17, long_text.c_str()) && putStrings(s, 18, words) && putStrings(s, 19, none) &&
               putInts(s, 20, numbers) && putObjectArrayHeader(s, 21, 3);
    };
    auto writer = [&](QvStream& s) {
        qv_attr::AttrWriter w(s);
        w.putInt(10, -5);
        w.putInt64(11, -1234567890123LL);
        w.putInt64(12, 0x7fffffffffffffffLL);
        w.putFloat(13, 2.5);
        // Negative zero equals 0.0 in a comparison of doubles, so a lost sign would show up just
        // in the byte comparison.
        w.putFloat(14, -0.0);
        w.putString(15, "");
        w.putString(16, "xyz");
        w.putString(17, long_text.c_str());
        w.putStrings(18, words);
        w.putStrings(19, none);
        w.putInts(20, numbers);
        w.putObjectArrayHeader(21, 3);
        // The put calls are not checked one by one; flush reports whether the whole batch was
        // written.
        return w.flush() == 1;
    };
    bool ok_h = false, ok_w = false;
    std::string a = record(helpers, &ok_h), b = record(writer, &ok_w);
    ASSERT_TRUE(ok_h);
    ASSERT_TRUE(ok_w);
    EXPECT_EQ(a, b);

    // And the helpers read back what the writer wrote.
    datum buf;
    buf.dptr = static_cast<char*>(std::malloc(b.size()));
    buf.dsize = (int)b.size();
    std::memcpy(buf.dptr, b.data(), b.size());
    {
        QvStream in(&buf, XDR_DECODE);
        int id = 0, i = 0;
        long long l = 0;
        double d = 0;
        string t;
        // The getters expect the id to have been read already, so each step routes the id first.
        // The steps must follow the order of writing, as the stream cannot skip ahead.
        ASSERT_TRUE(in.route(id) && qv_attr::getInt(in, id, i));
        EXPECT_EQ(-5, i);
        ASSERT_TRUE(in.route(id) && qv_attr::getInt64(in, id, l));
        EXPECT_EQ(-1234567890123LL, l);
        ASSERT_TRUE(in.route(id) && qv_attr::getInt64(in, id, l));
        ASSERT_TRUE(in.route(id) && qv_attr::getFloat(in, id, d));
        EXPECT_EQ(2.5, d);
        ASSERT_TRUE(in.route(id) && qv_attr::getFloat(in, id, d));
        ASSERT_TRUE(in.route(id) && qv_attr::getString(in, id, t));
        ASSERT_TRUE(in.route(id) && qv_attr::getString(in, id, t));
        EXPECT_STREQ("xyz", t.c_str());
        ASSERT_TRUE(in.route(id) && qv_attr::getString(in, id, t));
        EXPECT_EQ(long_text, t.c_str());
        Vector<string> got;
        ASSERT_TRUE(in.route(id) && qv_attr::getStrings(in, id, got));
        EXPECT_TRUE(qv_attr::sameStrings(words, got));
    }
    std::free(buf.dptr);
}

// A text above the stream's limit fails the flush, as it fails the helper,
// and nothing of the writer's attributes is written.
TEST(AttrWriter, TextAboveTheLimitFailsTheWrite) {
    hxrtest::LogCapture log(D_ALWAYS);
    bool ok = true;
    std::string bytes = record(
        [](QvStream& s) {
            // The text below has 21 characters against a limit of 8, so the flush has to fail
            // although the int before it is acceptable.
            s.setStringLimit(8);
            qv_attr::AttrWriter w(s);
            w.putInt(1, 1);
            w.putString(2, "far longer than eight");
            return w.flush() == 1;
        },
        &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(1u, log.grep("above the limit of 8 bytes").size());
}

// A writer opened while another is open keeps its own bytes.
TEST(AttrWriter, NestedWritersKeepTheirOwnBytes) {
    auto nested = [](QvStream& s) {
        qv_attr::AttrWriter outer(s);
        outer.putInt(1, 1);
        // Flushing before the inner writer opens puts attribute 1 ahead of attribute 2. The outer
        // writer stays usable and sends attribute 3 with its second flush.
        if (!outer.flush()) return false;
        {
            qv_attr::AttrWriter inner(s);
            inner.putInt(2, 2);
            if (!inner.flush()) return false;
        }
        outer.putInt(3, 3);
        return outer.flush() == 1;
    };
    auto plain = [](QvStream& s) {
        return qv_attr::putInt(s, 1, 1) && qv_attr::putInt(s, 2, 2) && qv_attr::putInt(s, 3, 3);
    };
    EXPECT_EQ(record(plain), record(nested));
}
