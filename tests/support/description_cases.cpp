// SPDX-License-Identifier: MIT
#include "support/description_cases.h"

#include <cctype>

#include "zurocontrol.h"

namespace zc::test {

// Builds the table of description texts with the status and catalogue expected after installing
// each one. The cases share a few rules: a failure removes the entry being built but keeps the
// finished ones before it, numbers wrap at 32 bits so that 4294967297 gives 1 and -1 gives
// 4294967295, and a FilePath value is preceded by a ZCFPath holding the package path. The order of
// keys and values in the expected text matters, since it is compared as a dump in enumeration
// order.
const std::vector<DescriptionCase>& DescriptionCases() {
    // The length is 1 + 128 + 1 + 128 + 1 = 259 characters, the longest section name the table
    // expects to be accepted. The backslash splits it into two nested keys of 129 characters each,
    // which keeps both below the registry's limit of 255 characters for one key name. The expected
    // dump therefore shows the outer key, without values, on a line of its own.
    const std::string k259 = "{" + std::string(128, 'a') + "\\" + std::string(128, 'b') + "}";
    static const std::vector<DescriptionCase> cases = {
        {"empty text", "", 1, StatusOk, ""},
        {"comments and blank lines", "# x\n \t \r\n\n#{a}\n", 1, StatusOk, ""},
        {"a full entry",
         "# remark\n{6F1D}\nFilterClass = 2\nSampleRate=48000\nSpeakerModel=\"HD 600\"\nEffectID = 0\n"
         "FilePath=\"f/room.bin\"\n",
         1, StatusOk,
         "{6F1D} FilterClass=2 SampleRate=48000 SpeakerModel=\"HD 600\" EffectID=0 ZCFPath=\"C:\\Zuro\\p.zcf\" "
         "FilePath=\"f/room.bin\"\n"},
        {"CR, LF and CR LF line ends", "{a}\rA=1\nB=2\r\nC=3", 1, StatusOk, "{a} A=1 B=2 C=3\n"},
        {"every blank byte", "\v{a}\f\n\tA\v=\f 7\t", 1, StatusOk, "{a} A=7\n"},
        {"two sections", "{a}\nA=1\n{b}\nB=\"x\"", 1, StatusOk, "{a} A=1\n{b} B=\"x\"\n"},
        {"12abc", "{a}\nN=12abc", 1, StatusOk, "{a} N=12\n"},
        {"-1", "{a}\nN=-1", 1, StatusOk, "{a} N=4294967295\n"},
        {"2^32 reads as 0", "{a}\nN=1\nM=4294967296", 1, StatusDescriptionError, ""},
        {"2^32+1", "{a}\nN=4294967297", 1, StatusOk, "{a} N=1\n"},
        {"0 blank comment", "{a}\nN=0 #c", 1, StatusDescriptionError, ""},
        {"0 then comment", "{a}\nN=0#c", 1, StatusOk, "{a} N=0\n"},
        {"empty unquoted value", "{a}\nN=", 1, StatusDescriptionError, ""},
        {"quoted with trailing text", "{a}\nS=\"ab c\" tail=1", 1, StatusOk, "{a} S=\"ab c\"\n"},
        {"unclosed quote", "{a}\nS=\"ab c  \n", 1, StatusOk, "{a} S=\"ab c  \"\n"},
        {"empty quotes", "{a}\nS=\"\"", 1, StatusOk, "{a} S=\"\"\n"},
        {"# inside quotes", "{a}\nS=\"a#b\"", 1, StatusOk, "{a} S=\"a\"\n"},
        {"text after the brace", "{a} X=1\nY=2", 1, StatusOk, "{a} Y=2\n"},
        {"blank inside braces", "{a b}\nY=2", 1, StatusOk, "{a b} Y=2\n"},
        {"same name twice, type changes", "{a}\nV=1\nV=\"s\"", 1, StatusOk, "{a} V=\"s\"\n"},
        {"same header twice, overwrite", "{a}\nA=1\n{a}\nB=2", 1, StatusOk, "{a} B=2\n"},
        {"same header twice, no overwrite", "{a}\nA=1\n{a}\nB=2\n{b}\nC=3", 0, StatusOk, "{a} A=1\n"},
        {"FilePath gets ZCFPath first", "{a}\nFilePath=3", 1, StatusOk, "{a} ZCFPath=\"C:\\Zuro\\p.zcf\" FilePath=3\n"},
        {"lower-case filepath", "{a}\nfilepath=\"f.bin\"", 1, StatusOk, "{a} filepath=\"f.bin\"\n"},
        {"headless line before any header", "=1\n{a}\nA=1", 1, StatusDescriptionError, ""},
        {"headless line removes the current entry", "{a}\nA=1\n{b}\nB=1\n  : x\n{c}", 1, StatusDescriptionError,
         "{a} A=1\n"},
        {"name colon number", "{a}\nA=1\n{b}\nB=1\nRate : 5", 1, StatusDescriptionError, "{a} A=1\n"},
        {"name alone", "{b}\nB=1\nRate", 1, StatusDescriptionError, ""},
        {"value line before any header", "A=1\n{a}\nB=1", 1, StatusDescriptionError, ""},
        {"missing brace ends the description", "{a}\nA=1\n{b\nB=2\n{c}\nC=1", 1, StatusDescriptionError, "{a} A=1\n"},
        {"byte of no class starts an ignored line", "{a}\n\x80junk=1\nA=1", 1, StatusOk, "{a} A=1\n"},
        {"byte of no class ends a name", "{a}\nA\xa0=1", 1, StatusDescriptionError, ""},
        {"text ends at its zero byte", std::string("{a}\nA=1\0B=2", 11), 1, StatusOk, "{a} A=1\n"},
        {"section name of 259 characters", k259 + "\nA=1", 1, StatusOk, k259.substr(0, 129) + "\n" + k259 + " A=1\n"},
        {"section name of 260 characters", "{z}\nZ=1\n{" + std::string(258, 'n') + "}\nA=1", 1, StatusDescriptionError,
         "{z} Z=1\n"},
        // The store refuses value names of more than 16383 characters.
        {"value the registry refuses", "{a}\nA=1\n{b}\nB=1\n" + std::string(16384, 'v') + "=\"x\"", 1,
         StatusDescriptionError, "{a} A=1\n"},
        {"entry that cannot be created", "{a}\nA=1\n{b\\\\c}\nB=1", 1, StatusRegistryError, "{a} A=1\n"},
        {"sample rate with and without blanks", "{a}\nSampleRate=48000\n{b}\nSampleRate = 48000", 1, StatusOk,
         "{a} SampleRate=48000\n{b} SampleRate=48000\n"},
        {"hostile names stay names", kHostileNamesDescription, 1, StatusOk,
         "{'OR'1'='1} %s%n=1\n"
         "{..} ..=\"..\\..\"\n"
         "{x\n"
         "{x\\..\n"
         "{x\\..\\..\n"
         "{x\\..\\..\\..\n"
         "{x\\..\\..\\..\\escaped} x';DROP/**/TABLE/**/keys;--=\"'); DELETE FROM values; --\" a\"b\\c/../d=7\n"},
    };
    // The table is static, so it is built on the first call only and the returned reference stays
    // valid for later calls.
    return cases;
}

std::string TestNameOf(const char* label) {
    std::string name;
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold. The label 2^32+1 becomes 2_32_1. Labels that differ only in punctuation would give
    // the same name, and googletest requires the names of a parameterised suite to be unique.
    for (const char* p = label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace zc::test
