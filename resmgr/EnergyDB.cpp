// The resource manager's energy data in the configuration database: the
// coefficient records of the local cluster.
#include <stdlib.h>
#include <string.h>

#include "DBConnectionPool.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "Dprintf.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "ResMgrDaemon.h"
#include "TxObject.h"

namespace {

// One coefficient record: the frequency and the six power factors.
struct EnergyCoefficients {
    double power_frequency;
    double power_factor_a;
    double power_factor_b;
    double power_factor_c;
    double power_factor_d;
    double power_factor_e;
    double power_factor_f;
};
static_assert(sizeof(EnergyCoefficients) == 56, "a coefficient record is seven doubles");

}  // namespace

Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int cluster_id) {
    static const char* const who = "Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int)";
    if (cluster_id < 1) return nullptr;
    TxObject tx(DBConnectionPool::Instance());
    if (!tx.connection()) {
        dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", who);
        return nullptr;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    row.setColumnSet(253);
    DBSelection sel;
    sel.equal("clusterID", cluster_id).orderBy("frequency", true);
    Vector<datum>* out = nullptr;
    int rc = tx.query(row, sel, true);
    if (rc == 0) {
        while ((rc = tx.fetch(row)) == 0) {
            double f[6];
            bool all_small = true;
            for (int k = 0; k < 6; ++k) {
                f[k] = row.doubleValue(TQVR_EnergyCoEfficients::POWER_FACTOR_A + k);
                if (f[k] >= 1e-6) all_small = false;
            }
            if (all_small) continue;
            EnergyCoefficients* rec = static_cast<EnergyCoefficients*>(calloc(1, sizeof(EnergyCoefficients)));
            if (!rec) {
                rc = -1;
                break;
            }
            rec->power_frequency = (double)row.intValue(TQVR_EnergyCoEfficients::FREQUENCY);
            rec->power_factor_a = f[0];
            rec->power_factor_b = f[1];
            rec->power_factor_c = f[2];
            rec->power_factor_d = f[3];
            rec->power_factor_e = f[4];
            rec->power_factor_f = f[5];
            if (!out) out = new Vector<datum>(0, 5);
            datum d;
            d.dptr = reinterpret_cast<char*>(rec);
            d.dsize = (int)sizeof(EnergyCoefficients);
            out->insert(d);
        }
    }
    if (rc != 100) {
        dprintfx(D_ALWAYS, "Error: %s: Error occured when reading coefficients records from DB, status=%d.\n", who, rc);
        if (out) {
            clear_coefficients(*out);
            delete out;
        }
        return nullptr;
    }
    if (!out) {
        dprintfx(D_ALWAYS, "Error: %s: No coefficients records are found in DB.\n", who);
        return nullptr;
    }
    return out;
}

void ResMgrDaemon::takeEnergyCoeffs(const Vector<datum>& v) {
    clear_coefficients(energy_coeffs);
    for (int i = 0; i < v.size(); ++i) {
        const datum& src = v[i];
        if (src.dsize <= 0 || !src.dptr) continue;
        datum d;
        d.dptr = static_cast<char*>(malloc((size_t)src.dsize));
        if (!d.dptr) continue;
        memcpy(d.dptr, src.dptr, (size_t)src.dsize);
        d.dsize = src.dsize;
        energy_coeffs.insert(d);
    }
    // The cluster carries them too, for the energy query of the commands.
    QvCluster* c = cluster();
    if (!c) return;
    QvCoEfficients* o = new QvCoEfficients;
    for (int i = 0; i < energy_coeffs.size(); ++i) {
        if (energy_coeffs[i].dsize != (int)sizeof(EnergyCoefficients)) continue;
        EnergyCoefficients r;
        memcpy(&r, energy_coeffs[i].dptr, sizeof r);
        QvCoEfficients::Entry e = {r.power_frequency,
                                   {r.power_factor_a, r.power_factor_b, r.power_factor_c, r.power_factor_d,
                                    r.power_factor_e, r.power_factor_f}};
        o->add(e);
    }
    c->set_energy_coeffs(o);
}
