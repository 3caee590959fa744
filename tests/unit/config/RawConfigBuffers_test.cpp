// The raw configuration buffers: a configuration written into the eight
// buffers reads back as the same keywords and stanzas; the slots hold what
// their readers expect; broken buffers fail the read without a crash.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "AdminFile.h"
#include "ConfigFile.h"
#include "ConfigPlan.h"
#include "ConfigText.h"
#include "NetRecordStream.h"
#include "RawConfigBuffers.h"
#include "TestSupport.h"

namespace {

using qvtest::stanzaText;

// The value of every keyword (the last assignment), sorted.
std::vector<std::string> keywordText(const ConfigFile& c) {
    // The set folds repeated assignments of a keyword into one name, and find supplies the value,
    // so two configurations compare equal when their final values agree, even if one of them still
    // holds an overridden assignment. The result of find is dereferenced unchecked because each
    // name comes from c.entries itself.
    std::set<std::string> names;
    for (const ConfigEntry& e : c.entries) names.insert(e.keyword.c_str());
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(n + "=" + c.find(n.c_str())->value.c_str());
    return out;
}

// A small but complete configuration, written to a temporary directory and read back through the
// ordinary readers. The configuration file is read first because the read of the administration
// file takes it as an argument.
struct Configuration {
    qvtest::TempDir dir;
    ConfigFile config;
    AdminFile admin;
    Configuration() {
        // MACHINE_UPDATE_INTERVAL is assigned twice, and the later value refers to POLLS, which is
        // defined below it. That covers two rules at once: the last assignment wins, and a
        // reference may point forward in the file.
        qvtest::writeFile(dir.file("config"), "TOP = " + dir.path() +
                                                  "\n"
                                                  "ADMIN_FILE = $(TOP)/admin\n"
                                                  "SPOOL = $(TOP)/spool\n"
                                                  "MACHINE_UPDATE_INTERVAL = 30\n"
                                                  "MACHINE_UPDATE_INTERVAL = $(POLLS)\n"
                                                  "POLLS = 7\n");
        // The stanzas form a chain: node01 names mg1, and mg1 names east. node02 names no machine
        // group, which is why the slot test expects it inside the default group. There are three
        // default stanzas, told apart by their type alone.
        qvtest::writeFile(dir.file("admin"), "c1: type = cluster\n"
                                             "east: type = region\n"
                                             "        region_mgr_list = node01\n"
                                             "default: type = machine_group\n"
                                             "        max_starters = 4\n"
                                             "mg1: type = machine_group\n"
                                             "        region = east\n"
                                             "default: type = machine\n"
                                             "        machine_speed = 1.5\n"
                                             "node01: type = machine\n"
                                             "        machine_group = mg1\n"
                                             "node02: type = machine\n"
                                             "small: type = class\n"
                                             "        max_jobs = 3\n"
                                             "default: type = class\n"
                                             "        wall_clock_limit = 60\n"
                                             "alice: type = user\n"
                                             "        default_class = small\n"
                                             "staff: type = group\n");
        ConfigDiagnostics diag;
        // Messages are still collected but not printed. The checks below are EXPECT and not ASSERT
        // because a fatal assertion returns from its function, which a constructor does not allow.
        diag.quiet = 1;
        EXPECT_TRUE(config.read(string(dir.file("config").c_str()), diag));
        EXPECT_TRUE(admin.read(string(dir.file("admin").c_str()), config, diag));
    }
};

}  // namespace

TEST(RawConfigBuffers, EightBuffersReadBackAsTheConfiguration) {
    Configuration c;
    std::vector<datum> b;
    // A result of 0 means success. These two checks are fatal because the lines below index the
    // vector by slot constants.
    ASSERT_EQ(RawConfigBuffers::prepare(c.config, c.admin, b), 0);
    ASSERT_EQ(b.size(), 8u);
    // The multicluster slot has bytes too, although the configuration has no such stanza: an empty
    // list is encoded as a block of its own, not as a missing one.
    for (const datum& d : b) EXPECT_GT(d.dsize, 0);

    ConfigFile config;
    AdminFile admin;
    ASSERT_TRUE(RawConfigBuffers::rebuild(b, config, admin));
    EXPECT_EQ(stanzaText(admin), stanzaText(c.admin));
    EXPECT_EQ(keywordText(config), keywordText(c.config));
    // The later of two assignments travels, in the buffer of values that expand.
    EXPECT_STREQ(config.find("MACHINE_UPDATE_INTERVAL")->value.c_str(), "$(POLLS)");
    // The container is reference counted: the reference taken here keeps it alive through the read
    // and the loop, and the matching rel_ref gives it up, so there is no delete.
    ConfigStringContainer* plain = new ConfigStringContainer;
    plain->get_ref("test");
    ASSERT_TRUE(RawConfigBuffers::readConfigStrings(*plain, b[NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX]));
    for (auto& kv : plain->strings) EXPECT_EQ(strstr(kv.second.c_str(), "$("), nullptr) << kv.first.c_str();
    plain->rel_ref("test");

    // Slot by slot: the default stanza first where there is one, the
    // machines inside their groups, the region inside the cluster, no
    // multiclusters.
    struct Slot {
        int slot;
        QV_Type kind;
        // Members are written in brackets after their parent. "default[default,node02]" is the
        // default machine group holding the default machine and then node02, and "c1[east]" is the
        // cluster with its region. Order counts, since the vectors are compared element by
        // element.
        std::vector<std::string> names;
    } slots[] = {{CLASSLIST_BUFFER_INDEX, QV_ClassType, {"default", "small"}},
                 {USERLIST_BUFFER_INDEX, QV_UserType, {"alice"}},
                 {GROUPLIST_BUFFER_INDEX, QV_GroupType, {"staff"}},
                 {MCLUSTERLIST_BUFFER_INDEX, QV_MClusterType, {}},
                 {MACHINE_GROUPLIST_BUFFER_INDEX, QV_MachineGroupType, {"default[default,node02]", "mg1[node01]"}},
                 {CLUSTERLIST_BUFFER_INDEX, QV_ClusterType, {"c1[east]"}}};
    for (const Slot& s : slots) {
        std::vector<QvRawStanza*> list;
        EXPECT_TRUE(RawConfigBuffers::readStanzas(s.kind, b[s.slot], list)) << s.slot;
        std::vector<std::string> names;
        for (QvRawStanza* st : list) {
            std::string n = st->name.c_str();
            if (!st->members.empty()) {
                n += "[";
                for (size_t i = 0; i < st->members.size(); ++i) n += (i ? "," : "") + std::string(st->members[i]->name.c_str());
                n += "]";
            }
            names.push_back(n);
            // The name was copied into a std::string before this, so the stanza can go. Its
            // members are not released separately; the test holds a reference to the outer stanza
            // alone.
            st->rel_ref("test");
        }
        EXPECT_EQ(names, s.names) << s.slot;
    }
    RawConfigBuffers::release(b);
    EXPECT_TRUE(b.empty());
}

TEST(RawConfigBuffers, BrokenBuffersFailTheRead) {
    Configuration c;
    std::vector<datum> good;
    ASSERT_EQ(RawConfigBuffers::prepare(c.config, c.admin, good), 0);
    ConfigFile config;
    AdminFile admin;

    // Seven buffers are no configuration.
    std::vector<datum> seven(good.begin(), good.begin() + 7);
    EXPECT_FALSE(RawConfigBuffers::rebuild(seven, config, admin));

    // Every slot cut short, or read as another slot's kind, fails its read.
    for (int slot = 0; slot < RAW_CONFIG_BUFFER_COUNT; ++slot) {
        std::vector<datum> cut = good;
        datum shorter;
        // Half of the block, rounded down. The extra byte in the allocation keeps the request
        // above zero even if a block of one byte is halved to none.
        shorter.dsize = good[slot].dsize / 2;
        shorter.dptr = (char*)malloc(shorter.dsize + 1);
        memcpy(shorter.dptr, good[slot].dptr, shorter.dsize);
        cut[slot] = shorter;
        // New objects for each slot, so that nothing a failed rebuild left behind can influence
        // the next one.
        ConfigFile cf;
        AdminFile af;
        EXPECT_FALSE(RawConfigBuffers::rebuild(cut, cf, af)) << slot;
        free(shorter.dptr);
    }
    std::vector<QvRawStanza*> list;
    EXPECT_FALSE(RawConfigBuffers::readStanzas(QV_ClassType, good[MACHINE_GROUPLIST_BUFFER_INDEX], list));
    // A read that fails may already have put stanzas into the list, so they are released whatever
    // the result was.
    for (QvRawStanza* st : list) st->rel_ref("test");
    RawConfigBuffers::release(good);
}

TEST(RawConfigBuffers, AnEmptyConfigurationIsEightBuffersOfNoStanzas) {
    ConfigFile config;
    AdminFile admin;
    std::vector<datum> b;
    // No entries and no stanzas is a valid configuration. The rebuild has to return true with
    // nothing in it, which keeps "empty" distinct from "broken".
    ASSERT_EQ(RawConfigBuffers::prepare(config, admin, b), 0);
    ConfigFile cf;
    AdminFile af;
    ASSERT_TRUE(RawConfigBuffers::rebuild(b, cf, af));
    EXPECT_TRUE(af.stanzas.empty());
    EXPECT_TRUE(cf.entries.empty());
    RawConfigBuffers::release(b);
}

namespace {

// What a slot decodes to, opened with `route`: the stanza names with their
// members' names and keys, or the keyword assignments.
std::string slotText(int slot, const datum& block, unsigned route) {
    std::string out;
    // The two keyword slots come after the stanza slots, so this test also keeps the index into
    // kinds below within its six entries.
    if (slot >= NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX) {
        ConfigStringContainer* c = new ConfigStringContainer;
        c->get_ref("test");
        if (RawConfigBuffers::readConfigStrings(*c, block, route))
            for (auto& kv : c->strings) out += std::string(kv.first.c_str()) + "=" + kv.second.c_str() + "\n";
        else
            out = "unreadable";
        c->rel_ref("test");
        return out;
    }
    // Indexed by slot number, so the order has to follow the slot constants; a swapped pair would
    // read a block as the wrong kind.
    const QV_Type kinds[] = {QV_ClassType,    QV_UserType,         QV_GroupType,
                             QV_MClusterType, QV_MachineGroupType, QV_ClusterType};
    std::vector<QvRawStanza*> list;
    if (!RawConfigBuffers::readStanzas(kinds[slot], block, list, route)) out = "unreadable";
    std::vector<QvRawStanza*> all;
    for (QvRawStanza* st : list) {
        // Each stanza is followed by its direct members. The member pointers are borrowed from the
        // parent, so the text has to be finished before the parents are released below.
        all.push_back(st);
        all.insert(all.end(), st->members.begin(), st->members.end());
    }
    for (QvRawStanza* st : all) {
        out += std::string(st->name.c_str()) + ":";
        for (auto& k : st->keys) out += std::string(" ") + k.first.c_str() + "=" + k.second.c_str();
        out += "\n";
    }
    for (QvRawStanza* st : list) st->rel_ref("test");
    return out;
}

}  // namespace

// The writer's word (command 79) and the segment's (command 115) open every
// slot alike.
TEST(RawConfigBuffers, EverySlotDecodesTheSameWithEitherWord) {
    Configuration c;
    std::vector<datum> b;
    ASSERT_EQ(RawConfigBuffers::prepare(c.config, c.admin, b), 0);
    for (int slot = 0; slot < RAW_CONFIG_BUFFER_COUNT; ++slot) {
        std::string own = slotText(slot, b[slot], 0);
        // Checked first because two failed reads would give the same text and the comparison below
        // would then pass without having decoded anything.
        EXPECT_NE(own, "unreadable") << slot;
        for (unsigned word : {RAW_CONFIG_WRITE_ROUTE, RAW_CONFIG_SHM_ROUTE})
            EXPECT_EQ(slotText(slot, b[slot], word), own) << slot << " " << std::hex << word;
    }
    RawConfigBuffers::release(b);
}

// The pipe's form: a record with the count, then the eight blocks.
TEST(RawConfigBuffers, PipeSetDecodesOnlyWithEightBlocks) {
    Configuration c;
    std::vector<datum> b;
    ASSERT_EQ(RawConfigBuffers::prepare(c.config, c.admin, b), 0);
    // Writes the count and the number of blocks independently, so that a case can announce one
    // number and send another. The bytes are copied with their explicit size, since XDR data may
    // contain zero bytes, after the stream's scope has ended.
    auto pipeOf = [&](int count, int blocks) {
        datum d;
        {
            NetRecordStream s(&d, XDR_ENCODE);
            s.route(count);
            s.endofrecord(TRUE);
            for (int i = 0; i < blocks; ++i) s.route(&b[i]);
            s.endofrecord(TRUE);
        }
        std::string bytes(d.dptr, (size_t)d.dsize);
        free(d.dptr);
        return bytes;
    };
    struct {
        int count, blocks;
        size_t cut;  // bytes dropped from the end
        bool ok;
    } cases[] = {{8, 8, 0, true}, {7, 7, 0, false}, {8, 7, 0, false}, {9, 8, 0, false}, {8, 8, 5, false}};
    for (const auto& k : cases) {
        std::string bytes = pipeOf(k.count, k.blocks);
        bytes.resize(bytes.size() - k.cut);
        datum d;
        // The datum borrows the string's memory, so it is not freed here and bytes has to outlive
        // the decoding.
        d.dptr = &bytes[0];
        d.dsize = (int)bytes.size();
        std::vector<datum> out;
        string why;
        EXPECT_EQ(k.ok, RawConfigBuffers::decodeSet(d, out, why)) << k.count << " " << k.blocks << " " << k.cut;
        if (k.ok) {
            ASSERT_EQ(out.size(), 8u);
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(std::string(out[i].dptr, (size_t)out[i].dsize), std::string(b[i].dptr, (size_t)b[i].dsize));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_FALSE(why.empty());
        }
        RawConfigBuffers::release(out);
    }
    RawConfigBuffers::release(b);
}

// What the buffers rebuild is checked into the same plan as a direct read of
// the files: keywords, the cluster, its regions, groups, machines and the
// administrators.
TEST(RawConfigBuffers, RebuiltPlanIsTheDirectRead) {
    Configuration c;
    qvtest::writeFile(c.dir.file("config2"),
                      qvtest::readFile(c.dir.file("config")) + "QUOV_ADMIN = alice bob\nRESOURCE_MGR_LIST = node01\n");
    ConfigDiagnostics diag;
    diag.quiet = 1;
    ConfigPlan direct;
    // build reads the files itself, while the other plan has its config and admin filled by
    // rebuild and is then checked by buildFrom. The rebuild therefore has to come before
    // buildFrom.
    ASSERT_TRUE(direct.build({string(c.dir.file("config2").c_str())}, diag));
    std::vector<datum> b;
    ASSERT_EQ(RawConfigBuffers::prepare(direct.config, direct.admin, b), 0);
    ConfigPlan rebuilt;
    ASSERT_TRUE(RawConfigBuffers::rebuild(b, rebuilt.config, rebuilt.admin));
    // Released before the plan is built and compared, so the rebuilt configuration must not point
    // into the buffers.
    RawConfigBuffers::release(b);
    ASSERT_TRUE(rebuilt.buildFrom(diag));
    auto names = [](const auto& v) {
        std::vector<std::string> n;
        // Pairing the name with its machine group makes a machine that moved to another group show
        // up as a difference, for example node01/mg1 against node01/default.
        for (const PlannedStanza& p : v)
            n.push_back(std::string(p.name.c_str()) + "/" + p.text("machine_group").c_str());
        return n;
    };
    EXPECT_STREQ(rebuilt.cluster.name.c_str(), direct.cluster.name.c_str());
    EXPECT_EQ(names(rebuilt.regions), names(direct.regions));
    EXPECT_EQ(names(rebuilt.groups), names(direct.groups));
    EXPECT_EQ(names(rebuilt.machines), names(direct.machines));
    // The single value "alice bob" has to arrive as a list of two names; the check is fatal
    // because the next line reads the second.
    ASSERT_EQ(rebuilt.settings.quov_admin.size(), 2);
    EXPECT_STREQ(rebuilt.settings.quov_admin[1].c_str(), "bob");
    // The interval travels as the text $(POLLS), so equal numbers here show that the reference was
    // resolved again from the rebuilt entries. The spool path does the same for $(TOP).
    EXPECT_EQ(rebuilt.settings.machine_update_interval, direct.settings.machine_update_interval);
    EXPECT_STREQ(rebuilt.settings.spool.c_str(), direct.settings.spool.c_str());
}
