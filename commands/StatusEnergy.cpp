// The energy coefficients listing of qvrstatus (-e).
#include <cstdio>
#include <cstdlib>

#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "qvrstatus.h"

// Turns a coefficients object into a plain array of records and prints one block of text per
// frequency. The create step empties the record through the free step before filling it, so a
// record can be refilled, but it must start out zeroed because its old pointer is freed. The
// display step reads only the record.
void FreeEnergyCoeffsStatus(ENERGY_COEFFS_STATUS* rec) {
    if (!rec) return;
    std::free(rec->energy_coefficients);
    rec->energy_coefficients = nullptr;
    rec->count = 0;
}

// `object` is the cluster's coefficients object as the energy query answers
// it, or a cluster carrying one.
void CreateEnergyCoeffsStatusShort(Element* object, ENERGY_COEFFS_STATUS* rec, string) {
    if (!object || !rec) return;
    // The object is tried as coefficients first and then as a cluster; if neither cast succeeds,
    // the record ends up empty rather than keeping old data.
    QvCoEfficients* coeffs = dynamic_cast<QvCoEfficients*>(object);
    if (!coeffs)
        if (QvCluster* c = dynamic_cast<QvCluster*>(object)) coeffs = dynamic_cast<QvCoEfficients*>(c->get_energy_coeffs());
    FreeEnergyCoeffsStatus(rec);
    if (!coeffs || coeffs->size() == 0) return;
    rec->energy_coefficients =
        static_cast<ENERGY_COEFFICIENTS*>(std::calloc((size_t)coeffs->size(), sizeof(ENERGY_COEFFICIENTS)));
    if (!rec->energy_coefficients) OutOfMemory();
    for (const QvCoEfficients::Entry& e : coeffs->entries()) {
        // The count starts at 0 from the free step and rises with each copy, so it serves as both
        // write index and final length.
        ENERGY_COEFFICIENTS& c = rec->energy_coefficients[rec->count++];
        c.power_frequency = e.power_frequency;
        c.power_factor_a = e.factor[0];
        c.power_factor_b = e.factor[1];
        c.power_factor_c = e.factor[2];
        c.power_factor_d = e.factor[3];
        c.power_factor_e = e.factor[4];
        c.power_factor_f = e.factor[5];
    }
}

void DisplayEnergyCoeffsStatusShort(int show, ENERGY_COEFFS_STATUS* rec) {
    if (show != SHOW_INFO || !rec) return;
    string t;
    char buf[512];
    for (int i = 0; i < rec->count; ++i) {
        const ENERGY_COEFFICIENTS& c = rec->energy_coefficients[i];
        // Dividing by a million turns 2300000 into 2.30; the result is then held between 0 and 9.
        double ghz = (double)(long long)c.power_frequency / 1000000.0;
        if (ghz < 0) ghz = 0;
        if (ghz > 9) ghz = 9;
        std::snprintf(buf, sizeof buf,
                      "Frequency: %.2f GHZ\nCoefficients: A = %.2f  B = %.2f  C = %.2f  D = %.2f  E = %.2f  F = %.2f\n\n",
                      ghz, c.power_factor_a, c.power_factor_b, c.power_factor_c, c.power_factor_d, c.power_factor_e,
                      c.power_factor_f);
        t += buf;
    }
    if (rec->count > 0) t += "\n";
    print_line(t.c_str());
}
