// Loading a whole configuration into the cluster, region, machine group and
// machine objects, reconfiguration and refused configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ConfigLoader.h"
#include "MasterConfigData.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "TestSupport.h"

namespace {

// Drives ConfigLoader with small configuration files written to a temporary directory, then checks
// the objects and settings it publishes through static members such as QvConfig::this_cluster. A
// test writes a configuration file and the administration file it points to, calls load(), and
// looks the results up by name. Since that state belongs to the process and not to a test, the
// fixture clears it before and after each one. Later loads are checked for replaced generations,
// for refusals that change nothing, and for problems that are reported while loading goes on.
// Objects obtained by lookup carry a reference, which is given back under this label.
const char* const LABEL = "ConfigLoaderTest";

// Pads the number to two digits, so 3 gives "node03" and 15 gives "node15", matching the names
// spelled out in the configuration texts. The 16 bytes hold "node", the longest int with its sign
// and the terminator.
std::string node(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "node%02d", i);
    return b;
}

// The group of node i: 1-7 mg1, 8-14 mg2, 15-20 mg3.
std::string group_of(int i) { return i <= 7 ? "mg1" : i <= 14 ? "mg2" : "mg3"; }

// Fixture holding the two file paths and the diagnostics of one test. SetUp writes just the base
// configuration file; a test must write the administration file itself before calling load(), as
// ADMIN_FILE already points to it.
class ConfigLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader's state is static, so objects left by an earlier test would otherwise be
        // found by name here and upset the counts.
        ConfigLoader::clear();
        diag.quiet = 1;
        // The name must stay the same as in the ADMIN_FILE line of writeConfig, or load() would
        // look for a file no test writes.
        admin_path = dir.file("Quov_admin");
        config_path = dir.file("Quov_config");
        writeConfig("");
    }
    void TearDown() override { ConfigLoader::clear(); }

    void writeConfig(const std::string& extra) {
        qvtest::writeFile(config_path, "# test cluster\n"
                                       "TOP = " + dir.path() + "\n"
                                       "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                       "SPOOL = $(TOP)/spool\n"
                                       "RESOURCE_MGR_LIST = node01 \\\n"
                                       "                    node02\n"
                                       "MACHINE_UPDATE_INTERVAL = 7\n" +
                                           extra);
    }

    // Two regions, three machine groups, twenty machines, in the stanza form.
    static std::string standardAdmin(int machines = 20) {
        // Machines name just their group, and the groups name the region, so a machine's region
        // has to be derived through its group. The default stanzas supply values for keys a stanza
        // leaves out.
        std::string t = "qv_cluster: type = cluster\n"
                        "\n"
                        "east: type = region\n"
                        "        region_mgr_list = node01 node08\n"
                        "        adapter_heartbeat_interval = 45\n"
                        "west: type = region\n"
                        "        region_mgr_list = node15\n"
                        "\n"
                        "mg1: type = machine_group\n"
                        "        region = east\n"
                        "mg2: type = machine_group\n"
                        "        region = east\n"
                        "mg3: type = machine_group\n"
                        "        region = west\n"
                        "default: type = machine_group\n"
                        "        max_starters = 4\n"
                        "\n"
                        "default: type = machine\n"
                        "        power_management_policy = all\n"
                        "# the machines\n";
        // A smaller count drops machines from the end: 19 leaves out node20 and shrinks mg3 from
        // six members to five. node03 alone gets two more lines, so that an explicit value can be
        // told from the default stanza's "all".
        for (int i = 1; i <= machines; ++i) {
            t += node(i) + ": type = machine\n";
            t += "        machine_group = " + group_of(i) + "\n";
            if (i == 3) t += "        schedd_runs_here = true\n        power_management_policy = off\n";
        }
        return t;
    }

    // Passes just the configuration file; the administration file is reached through its
    // ADMIN_FILE keyword. Returns 1 when the configuration is taken and 0 when it is refused. diag
    // is not emptied here, so a test that loads twice and wants the messages of the second load
    // must clear them first.
    int load() {
        std::vector<string> files;
        files.push_back(string(config_path.c_str()));
        return ConfigLoader::load(files, diag);
    }

    // A registered machine (with a reference the caller releases), or null.
    static QvMachine* machine(const std::string& name) {
        // The lookup gives a reference even if the object turns out not to be a QvMachine. In that
        // case the caller gets null and cannot release it, so it is released here. A failed lookup
        // passes through the cast as null.
        Machine* m = Machine::find_machine(name.c_str(), 1);
        QvMachine* q = dynamic_cast<QvMachine*>(m);
        if (m && !q) m->rel_ref(LABEL);
        return q;
    }

    // The name of the group a machine is filed under ("" when none).
    static std::string groupOf(const std::string& name) {
        // An unknown machine gives "?", which keeps it apart from a known machine without a group,
        // which gives "". The tests on dropped machines depend on that difference.
        QvMachine* m = machine(name);
        if (!m) return "?";
        QvMachineGroup* g = m->get_machine_group();
        // The name is copied into a std::string before the group's reference is released, so the
        // result does not depend on the group living on.
        std::string r = g ? g->get_name().c_str() : "";
        if (g) g->rel_ref(LABEL);
        m->rel_ref(LABEL);
        return r;
    }

    // Number of registered machines of the configuration in force.
    static int currentMachines() {
        int n = 0;
        // The read lock is held over the whole walk because the cursor steps through the shared
        // machine path, which must not change in between.
        READ_LOCK(Machine::MachineSync, "MachineSync");
        BT_Path::Cursor_t c;
        for (void* e = Machine::machineNamePath.locate_first(c); e; e = Machine::machineNamePath.locate_next(c)) {
            // The path yields void pointers, which dynamic_cast does not accept, so each goes
            // through Machine first. The isCurrent test is needed because a machine dropped by a
            // later load can still be registered.
            QvMachine* q = dynamic_cast<QvMachine*>(static_cast<Machine*>(e));
            if (q && q->isCurrent()) ++n;
        }
        RELEASE_LOCK(Machine::MachineSync, "MachineSync");
        return n;
    }

    qvtest::TempDir dir;
    std::string admin_path;
    std::string config_path;
    ConfigDiagnostics diag;
};

TEST_F(ConfigLoaderTest, TwoRegionsThreeGroupsTwentyMachinesLoad) {
    qvtest::writeFile(admin_path, standardAdmin());
    // The generation counter belongs to the process and may have moved in earlier tests, so the
    // test compares it with its starting value and not with a fixed number.
    int before = QvConfig::currentConfigCount();
    ASSERT_EQ(1, load());
    // The streamed text is evaluated only when the check fails. By then there is at least one
    // message, so an empty list is not indexed.
    EXPECT_EQ(0, diag.count()) << diag.messages[0].text.c_str();
    EXPECT_EQ(before + 1, QvConfig::currentConfigCount());

    // The cluster and its regions.
    QvCluster* c = QvConfig::this_cluster;
    // The cluster pointer is read from a static member without taking a reference, so it is not
    // released here, unlike the regions and groups below.
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("qv_cluster", c->get_name().c_str());
    EXPECT_TRUE(c->isCurrent());
    EXPECT_STREQ("node01", c->get_resource_manager().c_str());
    ASSERT_EQ(2, c->regionCount());
    QvRegion* east = c->getRegion("east");
    ASSERT_NE(nullptr, east);
    Vector<string> mgrs;
    east->get_region_mgr_list(mgrs);
    ASSERT_EQ(2, mgrs.size());
    // The second entry shows that the list keeps the order of the stanza, where node08 follows
    // node01.
    EXPECT_STREQ("node08", mgrs[1].c_str());
    // east sets 45 in its stanza. Its retries, and the interval of west further down, are set
    // nowhere in these files and show the built-in keyword defaults.
    EXPECT_EQ(45, east->get_adapterHeartbeatInterval());
    EXPECT_EQ(3, east->get_adapterHeartbeatRetries());  // ADAPTER_HEARTBEAT_RETRIES
    Vector<string> east_groups;
    east->get_machine_group_list(east_groups);
    // No region stanza lists its groups; the two entries come from mg1 and mg2 naming east as
    // their region.
    EXPECT_EQ(2, east_groups.size());
    EXPECT_TRUE(east->isCurrent());
    east->rel_ref(LABEL);
    QvRegion* west = c->getRegion("west");
    ASSERT_NE(nullptr, west);
    EXPECT_EQ(30, west->get_adapterHeartbeatInterval());  // ADAPTER_HEARTBEAT_INTERVAL
    west->rel_ref(LABEL);

    // The groups and their members.
    EXPECT_EQ(3, QvMachineGroup::machineGroupCount());
    const char* const regions[] = {"east", "east", "west"};
    // The sizes follow group_of: nodes 1-7, 8-14 and 15-20 make 7 + 7 + 6 = 20. The default stanza
    // adds no fourth group to the count above.
    const int members[] = {7, 7, 6};
    for (int g = 0; g < 3; ++g) {
        std::string name = "mg" + std::to_string(g + 1);
        QvMachineGroup* mg = QvMachineGroup::find_machine_group(name.c_str());
        ASSERT_NE(nullptr, mg) << name;
        EXPECT_STREQ(regions[g], mg->get_region().c_str());
        EXPECT_EQ(members[g], mg->memberCount());
        EXPECT_TRUE(mg->isCurrent());
        mg->rel_ref(LABEL);
    }

    // The machines, with the defaults of the default stanza.
    EXPECT_EQ(20, currentMachines());
    for (int i = 1; i <= 20; ++i) {
        QvMachine* m = machine(node(i));
        ASSERT_NE(nullptr, m) << node(i);
        EXPECT_TRUE(m->isCurrent());
        EXPECT_TRUE(m->isClusterMember());
        // groupOf looks the machine up again and releases its own reference, so the one held in m
        // stays valid until the end of the pass.
        EXPECT_EQ(group_of(i), groupOf(node(i)));
        // The region comes by way of the group: node14 is in mg2 and so in east, while node15 is
        // in mg3 and so in west.
        EXPECT_STREQ(i <= 14 ? "east" : "west", m->getMyRegion().c_str());
        EXPECT_STREQ(i == 3 ? "off" : "all", m->get_power_management_policy().c_str());
        EXPECT_EQ(i == 3 ? 1 : 0, m->get_schedd_runs_here());
        // Neither this value nor super_node appears in any stanza of this text, so both show
        // built-in defaults.
        EXPECT_EQ(1, m->get_startd_runs_here());
        EXPECT_EQ(-1, m->get_super_node());
        m->rel_ref(LABEL);
    }

    // The keyword values.
    EXPECT_EQ(7, QvConfig::settings().machine_update_interval);
    EXPECT_EQ(9618, QvConfig::settings().resource_mgr_port);
    // The second name stands on a continued line of the configuration file; a count of 2 shows
    // that both lines were read as one value.
    EXPECT_EQ(2, QvConfig::settings().resource_mgr_list.size());
    string spool;
    ASSERT_EQ(1, QvConfig::get_config_value("SPOOL", spool));
    EXPECT_STREQ((dir.path() + "/spool").c_str(), spool.c_str());
    // The default stanzas are kept as objects of their own, apart from the registered groups and
    // machines.
    ASSERT_NE(nullptr, QvMachineGroup::default_values);
    ASSERT_NE(nullptr, QvMachine::default_machine);
    EXPECT_STREQ("all", QvMachine::default_machine->get_power_management_policy().c_str());
}

// Loads twice with a small change between and holds references to objects of the first generation,
// so that old and new can be compared. Cluster, region and group are replaced by new objects,
// whereas a machine that stays configured keeps its object.
TEST_F(ConfigLoaderTest, ASecondLoadIsANewGenerationAndOldObjectsAreNotCurrent) {
    qvtest::writeFile(admin_path, standardAdmin());
    ASSERT_EQ(1, load());
    int first = QvConfig::currentConfigCount();
    QvCluster* old_cluster = QvConfig::this_cluster;
    // The second load replaces this_cluster. Without a reference of its own the test could not
    // rely on the old object still being there for the isCurrent check.
    old_cluster->get_ref(LABEL);
    QvRegion* old_east = old_cluster->getRegion("east");
    old_east->set_activeRegMgr("node08");  // what a region manager's notice records
    QvMachineGroup* old_mg1 = QvMachineGroup::find_machine_group("mg1");
    QvMachine* kept = machine("node05");
    QvMachine* dropped = machine("node20");
    ASSERT_TRUE(old_cluster && old_east && old_mg1 && kept && dropped);

    // Drop node20, move node05 to mg2.
    std::string changed = standardAdmin(19);
    size_t at = changed.find("node05: type = machine\n        machine_group = mg1");
    // The search text must match the layout of standardAdmin exactly, two lines and indentation
    // included. If it is not found, the replace below would throw on npos, so the test stops here.
    ASSERT_NE(std::string::npos, at);
    changed.replace(at, std::string("node05: type = machine\n        machine_group = mg1").size(),
                    "node05: type = machine\n        machine_group = mg2");
    qvtest::writeFile(admin_path, changed);
    ASSERT_EQ(1, load());
    EXPECT_EQ(first + 1, QvConfig::currentConfigCount());

    // The old cluster, region and group objects are not current any more.
    EXPECT_FALSE(old_cluster->isCurrent());
    EXPECT_FALSE(old_east->isCurrent());
    EXPECT_FALSE(old_mg1->isCurrent());
    EXPECT_NE(old_cluster, QvConfig::this_cluster);
    EXPECT_TRUE(QvConfig::this_cluster->isCurrent());
    QvRegion* east = QvConfig::this_cluster->getRegion("east");
    ASSERT_NE(nullptr, east);
    EXPECT_TRUE(east->isCurrent());
    string active;
    east->get_activeRegMgr(active);
    EXPECT_STREQ("node08", active.c_str());  // carried over
    east->rel_ref(LABEL);
    QvMachineGroup* mg1 = QvMachineGroup::find_machine_group("mg1");
    ASSERT_NE(nullptr, mg1);
    EXPECT_NE(old_mg1, mg1);
    EXPECT_TRUE(mg1->isCurrent());
    // mg1 had seven members and lost node05 to mg2, leaving six. The old mg1 object is down to
    // zero, as the machines are now filed under the new group objects.
    EXPECT_EQ(6, mg1->memberCount());
    EXPECT_EQ(0, old_mg1->memberCount());
    mg1->rel_ref(LABEL);

    // A machine still configured keeps its object and is current; a dropped one is not.
    EXPECT_TRUE(kept->isCurrent());
    EXPECT_EQ("mg2", groupOf("node05"));
    QvMachine* again = machine("node05");
    // Pointer equality proves the machine was updated in place, so holders of the old pointer see
    // the new group.
    EXPECT_EQ(kept, again);
    again->rel_ref(LABEL);
    EXPECT_FALSE(dropped->isCurrent());
    EXPECT_FALSE(dropped->isClusterMember());
    // The empty string and not "?" means node20 is still found by name but is filed under no
    // group. currentMachines leaves it out and counts 19.
    EXPECT_EQ("", groupOf("node20"));
    EXPECT_EQ(19, currentMachines());

    // These balance the references taken before the second load: four from lookups and one from
    // get_ref on the cluster.
    kept->rel_ref(LABEL);
    dropped->rel_ref(LABEL);
    old_mg1->rel_ref(LABEL);
    old_east->rel_ref(LABEL);
    old_cluster->rel_ref(LABEL);
}

// Each case first loads a good configuration and then a bad one. A refusal must be complete:
// beyond the return value, the test checks that no count, pointer, membership or setting of the
// good load has moved.
TEST_F(ConfigLoaderTest, RefusedConfigurationsLeaveThePreviousOneInForce) {
    struct Case {
        const char* what;
        std::string admin;   // the administration file of the bad load
        std::string config;  // extra configuration lines of the bad load
        const char* reason;
    };
    std::string two_groups = standardAdmin();
    // The stanza reopens mg1 and lists a machine whose own stanza names mg2, so the conflict
    // arises between two kinds of stanza and not inside one.
    two_groups += "mg1: type = machine_group\n        machine_list = node10\n";  // node10 is in mg2
    std::string two_names = standardAdmin();
    two_names += "node21: type = machine\n        machine_group = mg1 mg2\n";
    std::string two_lists = standardAdmin();
    // node02 is in mg1 by its own stanza. Listing it in the new group mgx makes a second
    // membership even though no group name is repeated.
    two_lists += "mgx: type = machine_group\n        machine_list = node02\n";
    std::string twice = standardAdmin();
    twice += "node04: type = machine\n        machine_group = mg3\n";  // node04 is in mg1
    // The first six cases spoil the administration text. The last two keep it valid and override
    // ADMIN_FILE through the extra lines, once with a missing path and once with an empty value.
    const Case cases[] = {
        {"machine given twice with two groups", twice, "", "one machine group"},
        {"no cluster", "node01: type = machine\n", "", "names no cluster"},
        {"two clusters", standardAdmin() + "other: type = cluster\n", "", "second cluster"},
        {"machine in two groups by machine_list", two_groups, "", "one machine group"},
        {"machine naming two groups", two_names, "", "more than one machine group"},
        {"machine in a list and in its own group", two_lists, "", "one machine group"},
        {"admin file unreadable", standardAdmin(), "ADMIN_FILE = $(TOP)/missing\n", "cannot be opened"},
        {"no admin file", standardAdmin(), "ADMIN_FILE =\n", "names no administration file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from nothing, so the generation, cluster and counts recorded below come
        // from this case's own good load and not from the case before.
        ConfigLoader::clear();
        writeConfig("");
        qvtest::writeFile(admin_path, standardAdmin());
        ASSERT_EQ(1, load());
        int gen = QvConfig::currentConfigCount();
        QvCluster* cluster = QvConfig::this_cluster;

        writeConfig(c.config);
        qvtest::writeFile(admin_path, c.admin);
        // Removes messages of the good load, so a reason found below must come from the refused
        // one.
        diag.messages.clear();
        EXPECT_EQ(0, load());
        EXPECT_GE(diag.errorCount(), 1);
        EXPECT_TRUE(diag.contains(c.reason)) << (diag.count() ? diag.messages[0].text.c_str() : "");
        EXPECT_TRUE(diag.contains("is refused; the configuration in force stays"));
        // Nothing changed.
        EXPECT_EQ(gen, QvConfig::currentConfigCount());
        // The same pointer, and not just an equal name, shows that the cluster was not rebuilt
        // from the old data.
        EXPECT_EQ(cluster, QvConfig::this_cluster);
        EXPECT_TRUE(cluster->isCurrent());
        EXPECT_EQ(20, currentMachines());
        EXPECT_EQ(3, QvMachineGroup::machineGroupCount());
        // node10 and node02 are the machines the machine_list cases try to place in a second
        // group; their first membership must survive the refusal.
        EXPECT_EQ("mg2", groupOf("node10"));
        EXPECT_EQ("mg1", groupOf("node02"));
        // node21 appears in the case that names two groups. Finding it would mean machines were
        // registered before the configuration was fully checked.
        EXPECT_EQ(nullptr, Machine::find_machine("node21", 0));
        EXPECT_EQ(7, QvConfig::settings().machine_update_interval);
    }
}

// Covers mistakes that do not refuse a load: a bad value falls back to its default, an unknown
// name or key is passed over, and each message must give the file and line of the offending text.
TEST_F(ConfigLoaderTest, ProblemsAreReportedWithFileAndLine) {
    writeConfig("MACHINE_UPDATE_INTERVAL = soon\n"
                "RESOURCE_MGR_PORT = 9700\n");
    std::string admin = standardAdmin();
    const int b = (int)std::count(admin.begin(), admin.end(), '\n');  // the lines before ours
    admin += "node30: type = machine\n"           // b+1
             "        machine_group = nogroup\n"  // b+2: unknown group: skipped
             "        super_node = many\n"        // b+3: bad value: default
             "        colour = blue\n"            // b+4: unknown key
             "mg4: type = machine_group\n"        // b+5
             "        region = north\n"           // b+6: unknown region: skipped
             "        machine_list = node31\n"    // b+7: unknown machine: skipped
             "lost: type = region\n"              // b+8
             "        region_mgr_list = node99\n" // b+9: unknown machine: skipped
             "odd: type = spaceship\n"            // b+10: unknown type
             "        indented = line\n";
    qvtest::writeFile(admin_path, admin);
    // The load still succeeds, in contrast to the refused configurations above, although several
    // stanzas contain errors.
    ASSERT_EQ(1, load());
    struct Expect {
        const std::string file;
        int line;
        const char* text;
    };
    // The prefixes copy the message form: path, a comma, the word line and the number. The loop
    // below adds the number, a colon and the text.
    const std::string cfg = config_path + ", line ";
    const std::string adm = admin_path + ", line ";
    const Expect expected[] = {
        {cfg, 8, "The value \"soon\" of MACHINE_UPDATE_INTERVAL is not valid (not a whole number); the default \"300\" is used."},
        {adm, b + 2, "The machine \"node30\" names the machine group \"nogroup\", which is not defined; it is skipped."},
        {adm, b + 3, "The value \"many\" of super_node of machine \"node30\" is not valid (not a whole number); the default \"-1\" is used."},
        {adm, b + 4, "\"colour\" is not a key of a machine stanza"},
        {adm, b + 6, "The machine group \"mg4\" names the region \"north\", which is not defined; it is skipped."},
        {adm, b + 7, "The machine group \"mg4\" lists the machine \"node31\", which is not defined; it is skipped."},
        {adm, b + 9, "The region \"lost\" names the region manager \"node99\", which is not a machine of the configuration; it is skipped."},
        {adm, b + 10, "\"spaceship\" is not a stanza type"},
    };
    // contains is given the place and the text as one string, so a right message with a wrong line
    // number fails. Some expected texts are just the beginning of the message.
    for (const Expect& e : expected)
        EXPECT_TRUE(diag.contains((e.file + std::to_string(e.line) + ": " + e.text).c_str()))
            << e.file << e.line << ": " << e.text;
    // The bad value also displaces the valid 7 set earlier in the same file: the result is the
    // built-in 300, not the last good value.
    EXPECT_EQ(300, QvConfig::settings().machine_update_interval);
    EXPECT_EQ(9700, QvConfig::settings().resource_mgr_port);
    QvMachine* m = machine("node30");
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(m->isCurrent());
    EXPECT_EQ(-1, m->get_super_node());
    // Skipped group: the machine gets a generated group of its own.
    EXPECT_EQ("+node30", groupOf("node30"));
    m->rel_ref(LABEL);
    QvMachineGroup* mg4 = QvMachineGroup::find_machine_group("mg4");
    ASSERT_NE(nullptr, mg4);
    // The unknown region and the unknown machine are left out, but the group itself is still
    // created, with an empty region and no members.
    EXPECT_STREQ("", mg4->get_region().c_str());
    EXPECT_EQ(0, mg4->memberCount());
    mg4->rel_ref(LABEL);
}

TEST_F(ConfigLoaderTest, UnknownManagerNamesAreSkipped) {
    writeConfig("CENTRAL_MANAGER_LIST = node02 cm.elsewhere node04\n");
    qvtest::writeFile(admin_path, standardAdmin());
    ASSERT_EQ(1, load());
    EXPECT_TRUE(diag.contains("CENTRAL_MANAGER_LIST names \"cm.elsewhere\", which is not a machine"));
    const Vector<string>& cms = QvConfig::this_cluster->get_central_managers();
    // Three names are given and the undefined one in the middle is dropped. The others close up in
    // order, so node04 moves to index 1.
    ASSERT_EQ(2, cms.size());
    EXPECT_STREQ("node04", cms[1].c_str());
}

// Keywords of the configuration file must be usable in the administration file, both in a stanza's
// name and in its values. The text also continues a value across lines, once with a comment line
// in between and once inside a stanza heading.
TEST_F(ConfigLoaderTest, ExpansionAndContinuationInTheAdministrationFile) {
    writeConfig("REGION_A = east\n"
                "FEATURES = fast big\n");
    qvtest::writeFile(admin_path, "c1: type = cluster\n"
                                  "$(REGION_A): type = region\n"
                                  "mg: type = machine_group\n"
                                  "        region = $(REGION_A)\n"
                                  "        machine_list = node01 \\\n"
                                  "                       node02\n"
                                  "node01: type = machine\n"
                                  "        feature = $(FEATURES) \\\n"
                                  "# commented out: huge\n"
                                  "                  cold\n"
                                  "node02: type = \\\n"
                                  "      machine\n");
    ASSERT_EQ(1, load());
    EXPECT_EQ(0, diag.count()) << diag.messages[0].text.c_str();
    EXPECT_EQ("mg", groupOf("node01"));
    EXPECT_EQ("mg", groupOf("node02"));
    QvMachine* node01 = machine("node01");
    ASSERT_NE(nullptr, node01);
    // $(FEATURES) expands to two words, "fast" and "big", and "cold" follows on the continued
    // line. The comment line neither ends the value nor adds "huge" to it.
    ASSERT_EQ(3, node01->get_feature_list().size());
    EXPECT_STREQ("cold", node01->get_feature_list()[2].c_str());
    EXPECT_STREQ("east", node01->getMyRegion().c_str());
    node01->rel_ref(LABEL);
    // A name used in a machine's feature list is also recorded as a known name of the feature
    // type.
    EXPECT_TRUE(QvConfig::is_config_name("fast", QV_FeatureType));
}

// Goes through a QvConfig object in place of the fixture's load(): the master file names the
// configuration file, which in turn names the administration file.
TEST_F(ConfigLoaderTest, TheProcessConfigurationReadsTheMasterFile) {
    qvtest::writeFile(admin_path, standardAdmin() + "batch: type = class\nalice: type = user\n");
    std::string master = dir.file("Quov.cfg");
    qvtest::writeFile(master, "QuovUserid = quov\nQuovConfig = " + config_path + "\n");
    QvConfig* process = new QvConfig;
    process->get_ref(LABEL);
    // Success is 0 and failure -1 here, unlike ConfigLoader::load, where 1 means success and 0 a
    // refusal.
    ASSERT_EQ(0, process->readConfiguration(master.c_str()));
    ASSERT_NE(nullptr, process->masterConfigData());
    EXPECT_EQ(SOURCE_IS_FILES, process->masterConfigData()->_flags);
    EXPECT_FALSE(process->isDBConfigured());
    EXPECT_TRUE(process->isCurrent());
    EXPECT_EQ(20, currentMachines());
    EXPECT_TRUE(QvConfig::is_config_name("batch", QV_ClassType));
    EXPECT_TRUE(QvConfig::is_config_name("alice", QV_UserType));
    // A reconfiguration through refresh.
    EXPECT_EQ(0, process->refresh(process));
    EXPECT_TRUE(process->isCurrent());
    process->rel_ref(LABEL);

    // A master file naming no configuration file is refused.
    QvConfig* other = new QvConfig;
    other->get_ref(LABEL);
    std::string db_only = dir.file("Quov_db.cfg");
    qvtest::writeFile(db_only, "QuovDB = qvdsn\n");
    EXPECT_EQ(-1, other->readConfiguration(db_only.c_str()));
    // The refusal does not discard what the master file said: its QuovDB entry is still reflected
    // here after readConfiguration has failed.
    EXPECT_TRUE(other->isDBConfigured());
    other->rel_ref(LABEL);
}

}  // namespace

// A machine that no group claims is given a group named "+" and the machine's name. The test
// follows two such machines through a second load, where one joins a real group and the other does
// not.
TEST_F(ConfigLoaderTest, MachinesOfNoGroupGetAGeneratedGroupOfTheirOwnEachGeneration) {
    // The common beginning stays the same for both loads, so node01 in mg1 is fixed and just the
    // stanzas of node02 and node03 vary.
    const std::string head = "c1: type = cluster\nmg1: type = machine_group\nnode01: type = machine\n"
                             "        machine_group = mg1\n";
    qvtest::writeFile(admin_path, head + "node02: type = machine\nnode03: type = machine\n");
    ASSERT_EQ(1, load());
    EXPECT_EQ("mg1", groupOf("node01"));
    EXPECT_EQ("+node02", groupOf("node02"));
    EXPECT_EQ("+node03", groupOf("node03"));
    QvMachineGroup* g = QvMachineGroup::find_machine_group("+node02");
    ASSERT_NE(nullptr, g);
    EXPECT_TRUE(g->is_generated_machine_group());
    EXPECT_TRUE(g->isCurrent());
    // Released before the next load, so the test itself does not keep the generated group of
    // node02 alive when its later absence is checked.
    g->rel_ref(LABEL);

    // The next generation: node02 joins mg1, node03 stays without a group.
    qvtest::writeFile(admin_path, head + "node02: type = machine\n        machine_group = mg1\nnode03: type = machine\n");
    ASSERT_EQ(1, load());
    EXPECT_EQ("mg1", groupOf("node02"));
    EXPECT_EQ("+node03", groupOf("node03"));
    // Once node02 belongs to mg1, its generated group is no longer found by name. The lookup gives
    // null, so there is no reference to release.
    EXPECT_EQ(nullptr, QvMachineGroup::find_machine_group("+node02"));
    g = QvMachineGroup::find_machine_group("+node03");
    ASSERT_NE(nullptr, g);
    EXPECT_TRUE(g->isCurrent());
    g->rel_ref(LABEL);
}

namespace {

// A group stanza's keywords reach its group object (the others taking the
// "default" stanza's values, then the built-in ones); its island reaches
// its machines; its machine list keeps only defined machines.
TEST_F(ConfigLoaderTest, GroupStanzaValuesReachTheGroupAndItsMachines) {
    // mg1 gains members in two ways: node01 names the group in its own stanza and node02 is listed
    // by the group. The default stanza follows both groups, so its values must reach stanzas that
    // stand before it.
    qvtest::writeFile(admin_path, "qv_cluster: type = cluster\n"
                                  "mg1: type = machine_group\n"
                                  "        class = batch large\n"
                                  "        max_starters = 5\n"
                                  "        max_dstg_starters = 2\n"
                                  "        prestarted_starters = 3\n"
                                  "        machine_mode = interactive\n"
                                  "        reservation_permitted = true\n"
                                  "        island = island7\n"
                                  "        machine_list = node02 ghost\n"
                                  "        machine_speed = 2.5\n"
                                  "mg2: type = machine_group\n"
                                  "default: type = machine_group\n"
                                  "        prestarted_starters = 1\n"
                                  "node01: type = machine\n"
                                  "        machine_group = mg1\n"
                                  "node02: type = machine\n"
                                  "node03: type = machine\n"
                                  "        machine_group = mg2\n");
    ASSERT_EQ(1, load());
    QvMachineGroup* mg1 = QvMachineGroup::find_machine_group("mg1");
    QvMachineGroup* mg2 = QvMachineGroup::find_machine_group("mg2");
    ASSERT_NE(nullptr, mg1);
    ASSERT_NE(nullptr, mg2);
    ASSERT_EQ(2, mg1->get_classes().size());
    EXPECT_STREQ("batch", mg1->get_classes()[0].c_str());
    EXPECT_STREQ("large", mg1->get_classes()[1].c_str());
    EXPECT_EQ(5, mg1->get_max_starters());
    EXPECT_EQ(2, mg1->get_max_dstg_starters());
    EXPECT_EQ(3, mg1->get_prestarted_starters());
    EXPECT_STREQ("interactive", mg1->get_machine_mode().c_str());
    EXPECT_EQ(1, mg1->get_reservation_permitted());
    EXPECT_STREQ("island7", mg1->get_island().c_str());
    // "ghost" has no stanza and is dropped from the list. node01 is not in it either, having
    // joined by its own stanza, which is why the list has one entry while memberCount below is 2.
    ASSERT_EQ(1, mg1->get_explicit_machines().size());
    EXPECT_STREQ("node02", mg1->get_explicit_machines()[0].c_str());
    // 2.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(2.5, mg1->get_machine_speed());
    EXPECT_EQ(2, mg1->memberCount());
    // mg2: the default stanza's, else the built-in values.
    EXPECT_EQ(0, mg2->get_classes().size());
    // The default stanza sets only prestarted_starters, so this 1 is the built-in value, while the
    // 1 for prestarted_starters two checks below comes from the stanza.
    EXPECT_EQ(1, mg2->get_max_starters());
    EXPECT_EQ(0, mg2->get_max_dstg_starters());
    EXPECT_EQ(1, mg2->get_prestarted_starters());
    EXPECT_STREQ("", mg2->get_machine_mode().c_str());
    EXPECT_EQ(0, mg2->get_reservation_permitted());
    EXPECT_STREQ("", mg2->get_island().c_str());
    EXPECT_EQ(0, mg2->get_explicit_machines().size());
    EXPECT_EQ(1.0, mg2->get_machine_speed());
    mg1->rel_ref(LABEL);
    mg2->rel_ref(LABEL);
    // Indexed by i - 1. node01 and node02 take the island of mg1 whichever way they joined it;
    // node03 is in mg2, which has none, and stays empty.
    const char* const islands[] = {"island7", "island7", ""};
    for (int i = 1; i <= 3; ++i) {
        QvMachine* m = machine(node(i));
        ASSERT_NE(nullptr, m) << node(i);
        EXPECT_STREQ(islands[i - 1], m->get_island().c_str()) << node(i);
        m->rel_ref(LABEL);
    }
}

}  // namespace
