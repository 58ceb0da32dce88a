// SPDX-License-Identifier: MIT
// Prints the status table as the C preprocessor expands it, one row per
// line: code, name and sentence separated by tabs.
#include <stdio.h>

#include "zurocontrol.h"

int main(void)
{
#define ZC_STATUS_ROW(code, name, sentence) printf("%d\t%s\t%s\n", code, #name, sentence);
    ZC_STATUS_LIST(ZC_STATUS_ROW)
#undef ZC_STATUS_ROW
    return 0;
}
