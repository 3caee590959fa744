// fuzz_seeds DIR: writes seed inputs for the fuzz targets, made by the
// encoders themselves, into DIR/object, DIR/query and DIR/record (the first
// byte of each is the target's mode byte). scripts/fuzz -s folds them into
// the kept corpus.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QueryParms.h"
#include "QvCluster.h"
#include "QvDataModel.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "ValueElement.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The body of the record `write` fills, at peer version `version`.
template <typename F>
Bytes encode(int version, F write) {
    // The fuzz targets put their own 4-byte record header in front of an input, so a seed must
    // hold the bare body; the headers the stream wrote are stripped below.
    datum buf;
    Bytes body;
    {
        QvStream s(&buf, XDR_ENCODE);
        s.setPeerVersion(version);
        write(s);
        s.endofrecord(TRUE);
    }
    // Read only after the inner block has ended the stream, which was given a pointer to buf.
    const unsigned char* p = (const unsigned char*)buf.dptr;
    size_t pos = 0, size = buf.dsize > 0 ? (size_t)buf.dsize : 0;
    while (pos + 4 <= size) {
        // A fragment starts with a big-endian word: the top bit marks the last fragment, the low
        // 31 bits give its length. The bytes 80 00 00 0c mean a last fragment of 12 bytes, 00 00
        // 00 0c the same length with another fragment to follow.
        unsigned h = (unsigned)p[pos] << 24 | (unsigned)p[pos + 1] << 16 | (unsigned)p[pos + 2] << 8 | p[pos + 3];
        size_t len = h & 0x7fffffffu;
        pos += 4;
        // The loop condition left pos at or below size, so the subtraction cannot wrap. A length
        // past the end stops the walk and keeps the fragments joined so far.
        if (len > size - pos) break;
        body.insert(body.end(), p + pos, p + pos + len);
        pos += len;
        if (h & 0x80000000u) break;
    }
    std::free(buf.dptr);
    return body;
}

// Makes only the last directory of the path, so the parent must exist already; main creates the
// top one first for this reason. A file of the same name is overwritten.
void put(const std::string& dir, const std::string& name, unsigned char mode, const Bytes& body) {
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fputc(mode, f);
    if (!body.empty()) std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
}

// The machine comes back with one reference held under the name "seeds"; the caller gives it back
// with rel_ref once the machine is encoded.
QvMachine* machine(const char* name) {
    QvMachine* m = new QvMachine(string(name));
    m->get_ref("seeds");
    m->set_architecture(string("x86_64"));
    m->set_opsys(string("Linux"));
    m->set_startd_state(string("Idle"));
    m->set_startd_running(2);
    m->set_startd_runs_here(1);
    m->set_schedd_runs_here(1);
    m->setFlags(QVM_HEARD_FROM);
    m->stampCurrent();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    std::string top = argv[1];
    ::mkdir(top.c_str(), 0755);
    qv_data_model_ready();
    QueryParms::registerType();
    // Same order as the targets' own tables, because the index v becomes the mode byte: there (v &
    // 3) % 3 picks the version again, so 1 means 150 on both sides. The higher bits stay 0, which
    // selects refresh route 0 in the object target.
    const int versions[3] = {233, 150, 99};

    for (int v = 0; v < 3; ++v) {
        std::string tag = std::to_string(versions[v]);
        // Machines, one after another, as a query answer carries them.
        QvMachine* a = machine("node01");
        QvMachine* b = machine("node02");
        // Two objects in one record take the object target through more than one round of its
        // decoding loop.
        put(top + "/object", "machines." + tag, (unsigned char)v, encode(versions[v], [&](QvStream& s) {
                s.route(static_cast<Element&>(*a));
                s.route(static_cast<Element&>(*b));
            }));
        a->rel_ref("seeds");
        b->rel_ref("seeds");

        QvMachineGroup* g = new QvMachineGroup(string("mg1"));
        g->get_ref("seeds");
        put(top + "/object", "group." + tag, (unsigned char)v,
            encode(versions[v], [&](QvStream& s) { s.route(static_cast<Element&>(*g)); }));
        g->rel_ref("seeds");

        QvRegion* r = new QvRegion(string("region1"));
        r->get_ref("seeds");
        Vector<string> mgrs(0, 5);
        mgrs.insert(string("node01"));
        mgrs.insert(string("node02"));
        r->set_region_mgr_list(mgrs);
        r->set_activeRegMgr(string("node01"));
        put(top + "/object", "region." + tag, (unsigned char)v,
            encode(versions[v], [&](QvStream& s) { s.route(static_cast<Element&>(*r)); }));
        r->rel_ref("seeds");

        // Query parameters as the client interface sends them.
        for (int flag : {0, 1, 0x41}) {
            QueryParms p;
            p.flag = flag;
            p.name = string("quovadm");
            p.host_list.insert(string("node01"));
            p.host_list.insert(string("node02"));
            p.user_list.insert(string("alice"));
            p.enum_vector.insert(1);
            Bytes body = encode(versions[v], [&](QvStream& s) { s.route(static_cast<Element&>(p)); });
            // The flag is written in decimal, so 0x41 at version 233 gives parms65.233. One body
            // serves both targets: the query target decodes it into a QueryParms it made, the
            // object target starts from a null pointer.
            put(top + "/query", "parms" + std::to_string(flag) + "." + tag, (unsigned char)v, body);
            put(top + "/object", "parms" + std::to_string(flag) + "." + tag, (unsigned char)v, body);
        }
    }
    return 0;
}
