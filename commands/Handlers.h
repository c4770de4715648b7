// One handler per command. Each decides by itself, from the length and the
// fields of the command text, whether it does anything.
#ifndef QUILLON_COMMANDS_HANDLERS_H
#define QUILLON_COMMANDS_HANDLERS_H

#include "commands/CommandContext.h"

void HandleGetData(const CommandContext& context);
void HandleTune(const CommandContext& context);
void HandleScan2Range(const CommandContext& context);
void HandleIqScan(const CommandContext& context);
void HandleRfScan2(const CommandContext& context);

#endif
