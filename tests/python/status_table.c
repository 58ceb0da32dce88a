// SPDX-License-Identifier: MIT
// Prints the header's tables as the C preprocessor expands them, one row per
// line, fields separated by tabs: with no argument the status table (code,
// name, sentence); with "builtin" the built-in filters ("rate", index, rate;
// "rooms", count; "pass", handle; and "handle", room, index, handle for every
// room at every rate).
#include <stdio.h>
#include <string.h>

#include "zurocontrol.h"

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "builtin") == 0) {
#define ZC_RATE_ROW(index, rate) printf("rate\t%d\t%d\n", index, rate);
        ZC_BUILTIN_RATE_LIST(ZC_RATE_ROW)
#undef ZC_RATE_ROW
        printf("rooms\t%d\npass\t%d\n", ZC_BUILTIN_ROOM_COUNT, ZC_PASS_THROUGH_HANDLE);
        for (int room = 1; room <= ZC_BUILTIN_ROOM_COUNT; ++room)
            for (int index = 0; index < ZC_BUILTIN_RATE_COUNT; ++index)
                printf("handle\t%d\t%d\t%d\n", room, index, ZC_BUILTIN_HANDLE(room, index));
        return 0;
    }
#define ZC_STATUS_ROW(code, name, sentence) printf("%d\t%s\t%s\n", code, #name, sentence);
    ZC_STATUS_LIST(ZC_STATUS_ROW)
#undef ZC_STATUS_ROW
    return 0;
}
