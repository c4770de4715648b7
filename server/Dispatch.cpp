/*
 * Finds the handler for a command by trying the table's rows from the top and stopping at the
 * first match. The handler runs on the caller's thread and leaves its reply in the context's
 * buffer; a command without a row only puts a mark on the console.
 */
#include "server/Dispatch.h"

#include <cstring>

#include "commands/Handlers.h"

namespace {

enum class Match { Exact, Prefix };

struct CommandRow {
    const char* keyword;
    Match match;
    void (*handler)(const CommandContext&);
};

// The whole protocol, in the order the rows are tried. Case counts, and
// nothing is trimmed: "GetData\r\n" matches no row.
const CommandRow CommandTable[] = {
    {"GetData\n", Match::Exact, HandleGetData},
    {"Tune", Match::Prefix, HandleTune},
    {"Scan2Range", Match::Prefix, HandleScan2Range},
    {"IQScan", Match::Prefix, HandleIqScan},
    {"RFScan2", Match::Prefix, HandleRfScan2},
};

bool RowMatches(const CommandRow& row, const CommandText& command) {
    int keywordLength = static_cast<int>(std::strlen(row.keyword));
    // Without this test "GetData\nX" would match as well. A zero byte sent after the newline does
    // not count, since the command text ends before it.
    if (row.match == Match::Exact && command.length != keywordLength) return false;
    return command.length >= keywordLength && std::memcmp(command.bytes, row.keyword, keywordLength) == 0;
}

}  // namespace

void DispatchCommand(const CommandContext& context) {
    for (const CommandRow& row : CommandTable) {
        if (RowMatches(row, context.command)) {
            row.handler(context);
            return;
        }
    }
    ProgressMark();
}
