// The inline members of the configuration objects, the text tables of the
// hardware data and the keyword documentation.
#include <gtest/gtest.h>

#include <string>

#include "ConfigContext.h"
#include "ConfigKeywords.h"
#include "HXRData.h"
#include "QvConfig.h"
#include "TestSupport.h"
#include "ValueElement.h"

namespace {

// Checks the small promises other code builds on: who releases a value passed to insert, when a
// counted object is in use, which generation is current, and what a bare QvConfig answers. Two
// helper classes make the hidden steps visible, one value that counts its release and one stanza
// that records what do_insert saw. The generation and the lists of configuration names belong to
// the class and not to an object, so the tests that change them put them back or clear them. The
// label goes with each get_ref and rel_ref.
const char* const LABEL = "QvConfigTest";

// A value that records its release.
class TrackedValue : public IntegerElement {
public:
    // The counter lives in the test, because the value deletes itself and cannot be asked
    // afterwards.
    explicit TrackedValue(int* released) : IntegerElement(7), released_(released) {}
    // Deletes the object, so a TrackedValue must come from new and must not be touched after this
    // call.
    void deallocate() override {
        ++*released_;
        delete this;
    }

private:
    int* released_;
};

// A stanza whose do_insert fails or succeeds as told.
class Stanza : public QvConfig {
public:
    explicit Stanza(int result) : result_(result), seen(0) {}
    // Copies the number out while the value still exists; a null value leaves 0 in seen.
    int do_insert(QV_Specification, Element* value) override {
        int v = 0;
        if (value) value->to_int(v);
        seen = v;
        return result_;
    }
    int result_;
    int seen;
};

TEST(QvConfigTest, InsertReleasesTheRoutedValueWhateverDoInsertAnswers) {
    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        Stanza s(result);
        int released = 0;
        // The value belongs to insert from here on, whether the answer is 0 or 1; releasing it
        // here as well would delete it twice.
        EXPECT_EQ(result, s.insert(QV_VarDisk, new TrackedValue(&released)));
        EXPECT_EQ(7, s.seen);  // do_insert saw the value before it was released
        EXPECT_EQ(1, released);
    }
    Stanza s(1);
    // With a null value there is nothing to release, and the answer of do_insert still comes
    // through.
    EXPECT_EQ(1, s.insert(QV_VarDisk, nullptr));
}

TEST(QvConfigTest, ABaseStanzaRefusesAttributesButReleasesThem) {
    ConfigContext c(string("node01"));
    int released = 0;
    EXPECT_EQ(0, c.insert(QV_VarDisk, new TrackedValue(&released)));
    EXPECT_EQ(1, released);
    // Called directly, do_insert answers 1, whereas insert on the same stanza answered 0 above.
    EXPECT_EQ(1, c.do_insert(QV_VarDisk, nullptr));
    EXPECT_EQ(0, c.append(QV_VarDisk, nullptr));
    EXPECT_EQ(nullptr, c.fetch(QV_VarDisk));
    EXPECT_EQ(nullptr, c.fetch_reference(nullptr));
    EXPECT_STREQ("node01", c.getMyName().c_str());
    EXPECT_EQ(1, c.enableRoute());
    EXPECT_EQ(0, c.verify());
    EXPECT_EQ(0, c.default_is_initialized());
    EXPECT_EQ(0, c.matches(nullptr));
    // The key comes back as an Element that the caller must deallocate, which the last line does.
    Element* k = c.key();
    ASSERT_NE(nullptr, k);
    string t;
    EXPECT_STREQ("node01", k->to_string(t).c_str());
    k->deallocate();
}

TEST(QvConfigTest, InUseWhenSomebodyBesidesTheOwnerHoldsIt) {
    // Made with new because the last rel_ref deletes it; an object on the stack would not do.
    QvConfig* c = new QvConfig;
    c->get_ref(LABEL);  // the owner
    EXPECT_FALSE(c->inUse());
    // With one reference the object is not in use, with two it is, and after one release it is not
    // again.
    c->get_ref(LABEL);
    EXPECT_TRUE(c->inUse());
    c->rel_ref(LABEL);
    EXPECT_FALSE(c->inUse());
    c->rel_ref(LABEL);  // deletes it
}

TEST(QvConfigTest, OlderObjectsAreNotCurrentOnceTheGenerationAdvances) {
    // The generation is shared by the process, so it is saved here and restored in the last line
    // for the tests that follow.
    int saved = QvConfig::currentConfigCount();
    QvConfig older, newer;
    older.setConfigCount(saved + 1);
    QvConfig::setGlobalConfigCount(saved + 1);
    EXPECT_TRUE(older.isCurrent());
    newer.setConfigCount(saved + 2);
    // A number ahead of the generation is not current either. If saved is 4, older has 5 and newer
    // 6: at generation 5 only older is current, at 6 only newer.
    EXPECT_FALSE(newer.isCurrent());
    QvConfig::setGlobalConfigCount(saved + 2);
    EXPECT_FALSE(older.isCurrent());
    EXPECT_TRUE(newer.isCurrent());
    EXPECT_EQ(saved + 2, newer.getConfigCount());
    QvConfig::setGlobalConfigCount(saved);
}

TEST(QvConfigTest, InlineDefaults) {
    QvConfig c;
    string s;
    // The segment work is the configurator's: without master configuration
    // data or an installed configurator nothing is done.
    if (!QvConfig::configuratorInstalled()) {
        EXPECT_EQ(-1, c.deleteShm(0, nullptr, nullptr));
    }
    EXPECT_EQ(-1, c.updateShm());
    EXPECT_EQ(-1, c.displayConfStanza(QV_MachineType));
    EXPECT_EQ(1, c.merge(nullptr));
    EXPECT_EQ(0, c.isUptoDate());
    // The cast chooses between the two overloads, which a plain nullptr would leave ambiguous;
    // this one answers -1, the record list one 0.
    EXPECT_EQ(-1, c.processMuster((QvShmConfig*)nullptr, nullptr));
    EXPECT_EQ(nullptr, c.getShm());
    EXPECT_EQ(1, c.reInit());
    EXPECT_EQ(0, c.processMuster(nullptr, (_record_list*)nullptr));
    EXPECT_EQ(&c.mcluster_vector, c.getMClusterVector());
    EXPECT_EQ(nullptr, c.select_substanza_list(QV_MachineType));
    // The reason for the failure is put into the string passed in.
    EXPECT_EQ(-1, c.runConfigurator(s));
    EXPECT_STREQ("no master configuration data", s.c_str());
    EXPECT_EQ(nullptr, c.fetch(QV_VarDisk));
    EXPECT_EQ(0, c.isHybrid(QV_MachineType));
    // Without master configuration data there is nothing to read.
    EXPECT_EQ(-1, c.read(QV_MaxType));
}

TEST(QvConfigTest, StringListsAndConfigurationNames) {
    Vector<string> in(0, 5);
    in.insert("fast");
    in.insert("big");
    ArrayElement list(in);
    // Names are kept by type: "fast" becomes known as a feature and stays unknown as a class.
    QvConfig::add_stringlist(&list, QV_FeatureType);
    EXPECT_TRUE(QvConfig::is_config_name("fast", QV_FeatureType));
    EXPECT_FALSE(QvConfig::is_config_name("fast", QV_ClassType));
    Vector<string> out(0, 5);
    out.insert("old");
    // Appends to what is there: "old" is followed by "fast" and "big", so the size is 3 and index
    // 2 is "big". A single string then adds one more, and null adds nothing.
    QvConfig::insert_stringlist(&list, out);
    ASSERT_EQ(3, out.size());
    EXPECT_STREQ("big", out[2].c_str());
    StringElement one("single");
    QvConfig::insert_stringlist(&one, out);
    EXPECT_EQ(4, out.size());
    QvConfig::insert_stringlist(nullptr, out);
    EXPECT_EQ(4, out.size());
    QvConfig::clear_config_names(QV_FeatureType);
    EXPECT_FALSE(QvConfig::is_config_name("fast", QV_FeatureType));
}

TEST(HXRDataTest, TablesInOrder) {
    const std::string dims[] = {"A", "B", "C", "D", "E"};
    // The strings are looked up by number, so a changed order would give wrong texts without any
    // error.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dims[i], HXR::DIMENSION_STRINGS[i]);
    EXPECT_EQ("Subdivided", HXR::MIDPLANE_INUSE_STRINGS[2]);
    EXPECT_EQ("NotInUse", HXR::MIDPLANE_INUSE_STRINGS[0]);
    EXPECT_EQ("SERVICE", HXR::HARDWARE_STATE_STRINGS[3]);
    EXPECT_EQ("MISSING", HXR::HARDWARE_STATE_STRINGS[1]);
    EXPECT_EQ("Q4", HXR::NODEBOARD_QUADRANT_STRINGS[3]);
    EXPECT_EQ("Both", HXR::PORTS_SETTING_STRINGS[2]);
    EXPECT_EQ("M", HXR::CONNECTIVITY_LETTERS[1]);
    EXPECT_EQ("ZMKDefault", HXR::HXR_NODE_CONFIGURATION_DEFAULT[0]);
}

TEST(ConfigDocsTest, EveryKeywordIsDocumented) {
    std::string doc = qvtest::readFile(std::string(QV_SOURCE_DIR) + "/docs/configuration.md");
    // Stops at once on an empty text, which would otherwise fail once for each keyword.
    ASSERT_FALSE(doc.empty());
    int n = 0;
    const ConfigKeyword* t = config_keywords(&n);
    for (int i = 0; i < n; ++i)
        EXPECT_NE(std::string::npos, doc.find(std::string("`") + t[i].name + "`")) << t[i].name;
    // These words are listed by hand, apart from the keyword table. The backquotes in the search
    // keep a name from being found inside a longer one.
    for (const char* word : {"D_ALWAYS", "D_NOHEADER", "D_THREAD", "D_LOCKING", "D_XDR", "D_CKPT", "D_FULLDEBUG",
                             "D_HEARTBEAT", "D_DATABASE", "D_ADAPTER", "D_TOPOLOGY", "D_SEVERE", "D_REFCOUNT",
                             "D_TRANSACTION", "D_LOCKLOG"})
        EXPECT_NE(std::string::npos, doc.find(std::string("`") + word + "`")) << word;
}

}  // namespace
