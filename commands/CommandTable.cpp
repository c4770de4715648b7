#include "commands/CommandTable.h"

#include <cstring>

#include "commands/Console.h"
#include "commands/Handlers.h"

namespace {

enum class MatchRule { Exact, Prefix };

struct CommandRow {
    const char* Keyword;
    MatchRule Match;
    void (*Handler)(const CommandContext&);
};

// The whole protocol, in the order the rows are tried. Case counts, and
// nothing is trimmed: "GetData\r\n" matches no row.
const CommandRow CommandTable[] = {
    {GetDataKeyword, MatchRule::Exact, HandleGetData},
    {TuneKeyword, MatchRule::Prefix, HandleTune},
    {Scan2RangeKeyword, MatchRule::Prefix, HandleScan2Range},
    {IqScanKeyword, MatchRule::Prefix, HandleIqScan},
    {RfScanKeyword, MatchRule::Prefix, HandleRfScan2},
};

bool RowMatches(const CommandRow& row, const CommandText& command) {
    if (command.Bytes[0] != row.Keyword[0]) return false;  // most rows part at the first byte
    int keywordLength = static_cast<int>(std::strlen(row.Keyword));
    if (row.Match == MatchRule::Exact && command.Length != keywordLength) return false;
    return command.Length >= keywordLength && std::memcmp(command.Bytes, row.Keyword, keywordLength) == 0;
}

}  // namespace

void DispatchCommand(const CommandContext& context) {
    for (const CommandRow& row : CommandTable) {
        if (RowMatches(row, context.Command)) {
            row.Handler(context);
            return;
        }
    }
    ProgressMark();
}
