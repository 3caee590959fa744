// The topology tables of qvrstatus: supernodes (-L super) and the three
// across-supernode dimensions (-L across_super).
#include <cstdio>

#include "qvrstatus.h"

namespace {

// "Supernode NMachs      Idle": the first column, the counts 6 blanks apart.
void superLine(int show, DISPLAY_RECORD* first, SUPER_STATUS* status) {
    DISPLAY_RECORD* count = &dispRecs[DSP_SUPER_NUMBER_OF_MACHINES];
    DISPLAY_RECORD* idle = &dispRecs[DSP_SUPER_IDLE];
    string line;
    // Both branches walk the same records in the same order with the same blank strings between
    // them. A change to one separator has to be made in the other branch too, or the values shift
    // away from their titles.
    if (show == SHOW_HEADER) {
        append_title(line, first, LEFT_ADJUSTED);
        line += " ";
        append_title(line, count, LEFT_ADJUSTED);
        line += "      ";
        append_title(line, idle, LEFT_ADJUSTED);
    } else if (show == SHOW_INFO && status) {
        append_cell(line, first, status->group, LEFT_ADJUSTED);
        line += " ";
        append_number(line, count, p_imax(status->machs_num, 999999), LEFT_ADJUSTED);
        line += "      ";
        append_number(line, idle, p_imax(status->idle_machs, 999999), LEFT_ADJUSTED);
    } else {
        // A row without a status, or any other `show` value, ends here before print_line, so not
        // even an empty line comes out.
        return;
    }
    print_line(line.c_str());
}

}  // namespace

void DisplaySuperFormat(int show, SUPER_STATUS* status) { superLine(show, &dispRecs[DSP_SUPER_NODE_NAME], status); }

void DisplayAcrossSuperFormat(int show, SUPER_STATUS* status, int table) {
    // `table` is an index into this list, so its order is part of the interface: 0 segment, 1
    // shuffle, 2 sector.
    static const int columns[ACROSS_SUPER_DIMENSIONS] = {DSP_SUPER_SEGMENT_NAME, DSP_SUPER_SHUFFLE_NAME,
                                                         DSP_SUPER_SECTOR_NAME};
    if (table < 0 || table >= ACROSS_SUPER_DIMENSIONS) return;
    superLine(show, &dispRecs[columns[table]], status);
}
