// config_db_read: the configuration read from the configuration database
// against the same read from the files, for 10,000 machines (or the counts
// given), on an SQLite file and, when PostgreSQL is installed, on a server
// of its own.
//
//   config_db_read [-r ROUNDS] [MACHINES...]
//
// For each count it writes a configuration file and an administration file
// (machines in groups of 100), loads them into each database as
// qvrconfig -i does, and times, ROUNDS times each (default 5):
//   - files:   the daemon's load from the files (read and put in force);
//   - DB:      the daemon's load from the database (rows read, checked and
//              put in force);
//   - DB rows: the database rows alone (getRawConfigFromDB).
// It prints the minimum and the median of each, and the time of the load
// into the database.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tests/unit/db/DbTestSupport.h"
#include "AdminFile.h"
#include "ConfigFile.h"
#include "ConfigLoader.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "QvConfig.h"
#include "QvrConfigApi.h"

namespace {

void writeConfiguration(const std::string& dir, int machines) {
    qvtest::writeFile(dir + "/Quov_config", "TOP = " + dir +
                                                "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\n"
                                                "SPOOL = $(TOP)/spool\nRESOURCE_MGR_LIST = node00000\n");
    std::string admin = "bench: type = cluster\n";
    int groups = (machines + 99) / 100;
    for (int g = 0; g < groups; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
    char name[32];
    for (int i = 0; i < machines; ++i) {
        snprintf(name, sizeof name, "node%05d", i);
        admin += std::string(name) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) +
                 "\n        feature = f1 f2\n";
    }
    qvtest::writeFile(dir + "/Quov_admin", admin);
}

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    printf("  %-10s min %8.1f ms   median %8.1f ms\n", what, t.front() * 1000, t[t.size() / 2] * 1000);
}

int readOnce(const std::string& master) {
    QvConfig cfg;
    cfg.setMasterConfigData(QvConfig::masterConfig(master.c_str()));
    return cfg.read(QV_MaxType);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-r") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else
            counts.push_back(atoi(argv[i]));
    }
    if (counts.empty()) counts = {10000};
    if (rounds < 1) rounds = 1;
    if (!DBLibrary::init("libodbc.so")) {
        fprintf(stderr, "config_db_read: the ODBC driver manager cannot be loaded\n");
        return 1;
    }
    QvConfig::Silent = 1;
    qvtest::TempDir dir;
    qvtest::OdbcIni ini(dir.path());
    qvtest::PostgresServer pg;
    std::vector<std::string> kinds = {"sqlite"};
    std::string why;
    if (pg.start(dir.path(), why))
        kinds.push_back("postgresql");
    else
        printf("PostgreSQL: skipped (%s)\n", why.c_str());

    for (int n : counts) {
        std::string d = dir.file("c" + std::to_string(n));
        mkdir(d.c_str(), 0755);
        writeConfiguration(d, n);
        qvtest::writeFile(d + "/files.cfg", "QuovConfig = " + d + "/Quov_config\n");
        printf("%d machines\n", n);
        std::vector<double> files;
        for (int r = 0; r < rounds; ++r)
            files.push_back(seconds([&] {
                if (readOnce(d + "/files.cfg") != 0) fprintf(stderr, "the files cannot be read\n");
            }));
        ConfigLoader::clear();
        report("files", files);
        for (const std::string& kind : kinds) {
            std::string dsn = "bench_" + kind + std::to_string(n);
            ini.add(dsn, kind == "sqlite" ? qvtest::sqliteDataSource(d + "/" + dsn + ".db") : pg.dataSource());
            std::string master = d + "/" + dsn + ".cfg";
            qvtest::writeFile(master, "QuovDB = " + dsn + "\n");
            std::vector<char*> items = {strdup((d + "/Quov_config").c_str()), nullptr};
            QvError* err = nullptr;
            int rc = 0;
            double load = seconds([&] {
                rc = qvr_config_master(master.c_str(), 410, R_CONFIG_I, items.data(), nullptr, nullptr, &err, 1);
            });
            free(items[0]);
            if (rc != 0) {
                fprintf(stderr, "%s: the configuration cannot be loaded (%d)\n", kind.c_str(), rc);
                continue;
            }
            printf(" %s (loaded in %.1f ms)\n", kind.c_str(), load * 1000);
            std::vector<double> db, rows;
            for (int r = 0; r < rounds; ++r) {
                db.push_back(seconds([&] {
                    if (readOnce(master) != 0) fprintf(stderr, "the database cannot be read\n");
                }));
                ConfigLoader::clear();
                QvConfig cfg;
                cfg.setMasterConfigData(QvConfig::masterConfig(master.c_str()));
                ConfigFile config;
                AdminFile admin;
                ConfigDiagnostics diag;
                diag.quiet = 1;
                rows.push_back(seconds([&] { cfg.getRawConfigFromDB(config, admin, diag); }));
            }
            report("DB", db);
            report("DB rows", rows);
        }
    }
    return 0;
}
