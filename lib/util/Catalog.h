// The message catalogue: "quov.cat" and friends, built by gencat from the
// default texts in the sources. A missing catalogue or message, or a catalogue
// text whose conversions do not fit the default's, gives the default text.
#ifndef QV_CATALOG_H
#define QV_CATALOG_H

#include <nl_types.h>

#define QV_CATALOG_NAME "quov.cat"

class Catalog {
public:
    // Opens `name`: through NLSPATH (catopen's search; left out when the
    // environment does not count, see TrustedEnv.h), else QV_NLS_DIR/name,
    // else (not in a privileged program) QV_BUILD_NLS_DIR/name. A name holding
    // '/' is opened as it is. Returns (nl_catd)-1 when none can be opened.
    static nl_catd open(const char* name);
    static void close(nl_catd catd);

    // Text of (set, number) in `catd`, or `def`.
    static const char* get(nl_catd catd, int set, int number, const char* def);

    // `name` opened once per process (per NLSPATH value) and kept open until
    // resetShared, so texts taken from it stay valid; a failed open is
    // remembered too.
    static nl_catd shared(const char* name);
    // The process's catalogue: shared("quov.cat").
    static nl_catd defaultCatalog();
    // Closes every shared catalogue; the next use opens them anew. Only for a
    // process that holds no catalogue text any more (tests).
    static void resetShared();

    // Nonzero when `text` may be used in place of the format `def`: every
    // argument it converts is converted by `def` with the same type, it uses
    // no %n, and its positional arguments leave no gap.
    static int formatsCompatible(const char* def, const char* text);
};

// Text of (set, number) in the default printer's catalogue (the process's
// catalogue when the printer has none), or `def`.
const char* qv_catgets(int set, int number, const char* def);

#endif
