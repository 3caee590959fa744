// query_latency: the resource manager's time to answer a machine query, as
// the client interface sees it (connect, request, reply decoded), without the
// command's formatting and printing.
//
//   query_latency [-n ROUNDS] [-w EXPECTED]
//
// Reads the configuration named by QUOV_CONFIG like every command. With -w it
// first waits (up to two minutes) until the answer holds EXPECTED machines.
// Prints the machines answered and the best, median and mean time per query.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "QvrApi.h"

namespace {

// One machine query; the number of machines answered, -1 on failure.
int queryOnce(QvrConnection* conn, double* seconds) {
    QvError* err = nullptr;
    QvrQuery* q = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    if (qvr_query_set(conn, &q, QVR_MACHINES_QUERY, 0, nullptr, &err) != QVR_API_OK) {
        delete err;
        return -1;
    }
    void** objs = nullptr;
    int rc = qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objs, &err);
    auto t1 = std::chrono::steady_clock::now();
    int n = 0;
    if (rc == QVR_API_OK)
        while (objs && objs[n]) ++n;
    else
        n = -1;
    delete err;
    err = nullptr;
    qvr_query_free_data(conn, &q, &err);
    delete err;
    if (seconds) *seconds = std::chrono::duration<double>(t1 - t0).count();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20, expected = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "-n")) rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-w")) expected = std::atoi(argv[i + 1]);
    }
    QvError* err = nullptr;
    QvrConnection* conn = nullptr;
    if (qvr_init_resmgr(QVR_API_VERSION, &conn, &err) != QVR_API_OK) {
        std::fprintf(stderr, "query_latency: the client interface could not be set up\n");
        return 1;
    }
    int n = 0;
    if (expected >= 0) {
        for (int waited = 0; waited < 1200; ++waited) {
            n = queryOnce(conn, nullptr);
            if (n >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        double s = 0;
        n = queryOnce(conn, &s);
        if (n < 0) {
            std::fprintf(stderr, "query_latency: the query failed\n");
            return 1;
        }
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("machines answered: %d\n", n);
    std::printf("query alone: best %.4f s, median %.4f s, mean %.4f s over %d queries\n", times.front(),
                times[times.size() / 2], sum / times.size(), (int)times.size());
    qvr_free_resmgr(&conn, &err);
    delete err;
    return 0;
}
