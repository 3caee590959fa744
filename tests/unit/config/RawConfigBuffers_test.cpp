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
#include "ConfigText.h"
#include "RawConfigBuffers.h"
#include "TestSupport.h"

namespace {

using qvtest::stanzaText;

// The value of every keyword (the last assignment), sorted.
std::vector<std::string> keywordText(const ConfigFile& c) {
    std::set<std::string> names;
    for (const ConfigEntry& e : c.entries) names.insert(e.keyword.c_str());
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(n + "=" + c.find(n.c_str())->value.c_str());
    return out;
}

struct Configuration {
    qvtest::TempDir dir;
    ConfigFile config;
    AdminFile admin;
    Configuration() {
        qvtest::writeFile(dir.file("config"), "TOP = " + dir.path() +
                                                  "\n"
                                                  "ADMIN_FILE = $(TOP)/admin\n"
                                                  "SPOOL = $(TOP)/spool\n"
                                                  "MACHINE_UPDATE_INTERVAL = 30\n"
                                                  "MACHINE_UPDATE_INTERVAL = $(POLLS)\n"
                                                  "POLLS = 7\n");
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
        diag.quiet = 1;
        EXPECT_TRUE(config.read(string(dir.file("config").c_str()), diag));
        EXPECT_TRUE(admin.read(string(dir.file("admin").c_str()), config, diag));
    }
};

}  // namespace

TEST(RawConfigBuffers, EightBuffersReadBackAsTheConfiguration) {
    Configuration c;
    std::vector<datum> b;
    ASSERT_EQ(RawConfigBuffers::prepare(c.config, c.admin, b), 0);
    ASSERT_EQ(b.size(), 8u);
    for (const datum& d : b) EXPECT_GT(d.dsize, 0);

    ConfigFile config;
    AdminFile admin;
    ASSERT_TRUE(RawConfigBuffers::rebuild(b, config, admin));
    EXPECT_EQ(stanzaText(admin), stanzaText(c.admin));
    EXPECT_EQ(keywordText(config), keywordText(c.config));
    // The later of two assignments travels, in the buffer of values that expand.
    EXPECT_STREQ(config.find("MACHINE_UPDATE_INTERVAL")->value.c_str(), "$(POLLS)");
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
        shorter.dsize = good[slot].dsize / 2;
        shorter.dptr = (char*)malloc(shorter.dsize + 1);
        memcpy(shorter.dptr, good[slot].dptr, shorter.dsize);
        cut[slot] = shorter;
        ConfigFile cf;
        AdminFile af;
        EXPECT_FALSE(RawConfigBuffers::rebuild(cut, cf, af)) << slot;
        free(shorter.dptr);
    }
    std::vector<QvRawStanza*> list;
    EXPECT_FALSE(RawConfigBuffers::readStanzas(QV_ClassType, good[MACHINE_GROUPLIST_BUFFER_INDEX], list));
    for (QvRawStanza* st : list) st->rel_ref("test");
    RawConfigBuffers::release(good);
}

TEST(RawConfigBuffers, AnEmptyConfigurationIsEightBuffersOfNoStanzas) {
    ConfigFile config;
    AdminFile admin;
    std::vector<datum> b;
    ASSERT_EQ(RawConfigBuffers::prepare(config, admin, b), 0);
    ConfigFile cf;
    AdminFile af;
    ASSERT_TRUE(RawConfigBuffers::rebuild(b, cf, af));
    EXPECT_TRUE(af.stanzas.empty());
    EXPECT_TRUE(cf.entries.empty());
    RawConfigBuffers::release(b);
}
