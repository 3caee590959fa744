// The consumable resource (-R) and MCM (-M) listings of qvrstatus.
#include <cstring>

#include "Catalog.h"
#include "Dprintf.h"
#include "qvrstatus.h"

// Builds and prints the rows of two machine listings, one of consumable resources and one of MCM
// details. Both take the machine text from the function here, which marks a machine whose
// startd_avail is 0 with "#". The resource listing is steered by its show argument, and the sizing
// calls have to come before the rows are printed. The footnotes depend on global flags, not on the
// rows.
string MachineColumnText(MACH_STATUS_SHORT* rec, int limit_with_W) {
    const char* name = rec && rec->name ? rec->name : "";
    bool down = rec && rec->startd_avail == 0;
    size_t len = std::strlen(name);
    string text;
    if (W_option) {
        // Not shortened; a limit (of -R) still bounds the whole text.
        size_t room = limit_with_W > 0 ? (size_t)limit_with_W - (down ? 1 : 0) : len;
        text.append(name, len < room ? len : room);
        if (down) text += "#";
        return text;
    }
    // The shortened form fits 30 characters, marks included. A 35-character name of a down machine
    // keeps 28 characters plus "-" and "#"; otherwise it keeps 29 plus "-".
    size_t room = down ? 29 : 30;
    if (len <= room) {
        text = name;
    } else {
        text.append(name, room - 1);
        text += "-";
    }
    if (down) text += "#";
    return text;
}

void DisplayMCMFormat(MACH_STATUS_SHORT* rec) {
    // A null record asks for the title lines instead of a machine.
    if (!rec) {
        dprintfx(3, "%s", "Machine               MCM details \n");
        dprintfx(3, "%s", "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(3, "%s\n", MachineColumnText(rec, 0).c_str());
    dprintfx(3, "%s\n", rec->mcms ? rec->mcms : "");
}

void DisplayMachineResourceFormat(int show, MACH_STATUS_SHORT* rec) {
    DISPLAY_RECORD* name_col = &dispRecs[DSP_CR_MACHINE_NAME];
    DISPLAY_RECORD* res_col = &dispRecs[DSP_CR_CONSUMABLE_RES];
    string line;
    switch (show) {
    case SHOW_HEADER:
        append_title(line, name_col, LEFT_ADJUSTED);
        line += " ";
        append_title(line, res_col, LEFT_ADJUSTED);
        break;
    case SHOW_SEPARATOR: {
        const char* sep = qv_catgets(17, 214, "-");
        string part;
        print_separator(part, name_col, sep);
        line += part;
        line += " ";
        print_separator(part, res_col, sep);
        line += part;
        break;
    }
    case SHOW_INFO:
        if (!rec) return;
        append_cell(line, name_col, MachineColumnText(rec, 128).c_str(), LEFT_ADJUSTED);
        line += " ";
        append_cell(line, res_col, rec->consumable_res, LEFT_ADJUSTED);
        break;
    case SHOW_SIZING:
        // Measure the same text that SHOW_INFO prints, with the same limit of 128, or the width
        // would not match the cells.
        if (rec) resize_disp_rec(name_col, MachineColumnText(rec, 128).c_str());
        return;
    default: return;
    }
    print_line(line.c_str());
}

void DisplayResourceFootnotes() {
    bool first = true;
    // Puts one blank line ahead of the first footnote that applies; with no flag set, nothing is
    // printed.
    auto before = [&first]() {
        if (first) NewLine();
        first = false;
    };
    if (resources_from_startd) {
        before();
        dprintfx(0x83, 17, 114, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    }
    if (resource_generated) {
        before();
        dprintfx(0x83, 17, 154, "Resources with \"<\" appended to their names were created automatically.\n");
    }
    if (some_startd_is_down) {
        before();
        dprintfx(0x83, 17, 112, "Quov_startd daemons of machines with \"#\" appended to their names are down.\n");
    }
}
