# SPDX-License-Identifier: MIT
# Wraps the text of a sample filter (IN) into the format the sample engine
# reads (OUT): a 16-byte header "ZCFIR1 nnnnnnnn\n" giving the whole length,
# then the text. The load callback carries no length, so the format does.
file(SIZE "${IN}" body_size)
math(EXPR total "${body_size} + 16")
string(LENGTH "${total}" digits)
if(digits GREATER 8)
  message(FATAL_ERROR "${IN} is too large for a sample filter")
endif()
set(length "${total}")
while(digits LESS 8)
  string(PREPEND length "0")
  math(EXPR digits "${digits} + 1")
endwhile()
file(READ "${IN}" body)
file(WRITE "${OUT}" "ZCFIR1 ${length}\n${body}")
