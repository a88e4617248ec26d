/* A whoami.exe that answers as Windows' own does for a user whose process
   runs at the integrity level QMX_WHOAMI_INTEGRITY_RID names (12288, high,
   when unset): Wine's whoami knows no groups, and Wine has no lower level
   than high to run a program with, so the tests put this one in its place to
   show a .bat an elevated prompt, or an ordinary one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* levelName(long rid) {
    switch (rid) {
        case 4096:
            return "Low";
        case 8192:
            return "Medium";
        case 8448:
            return "Medium Plus";
        case 12288:
            return "High";
        case 16384:
            return "System";
        default:
            return "Unknown";
    }
}

int main(int argc, char** argv) {
    const char* wanted = getenv("QMX_WHOAMI_INTEGRITY_RID");
    const long rid = wanted != NULL ? strtol(wanted, NULL, 10) : 12288;
    int groups = 0, csv = 0, header = 1;
    int i;
    for (i = 1; i < argc; ++i) {
        if (_stricmp(argv[i], "/groups") == 0) groups = 1;
        if (_stricmp(argv[i], "csv") == 0) csv = 1;
        if (_stricmp(argv[i], "/nh") == 0) header = 0;
    }
    if (!groups) {
        puts("quandelmoritex-test\\user");
        return 0;
    }
    if (!csv) {
        fprintf(stderr, "This whoami answers /groups /fo csv only\n");
        return 1;
    }
    if (header) puts("\"Group Name\",\"Type\",\"SID\",\"Attributes\"");
    puts("\"Everyone\",\"Well-known group\",\"S-1-1-0\",\"Mandatory group, Enabled by default, Enabled group\"");
    if (rid > 8192) {
        puts(
            "\"BUILTIN\\Administrators\",\"Alias\",\"S-1-5-32-544\",\"Mandatory group, Enabled by default, Enabled "
            "group, Group owner\"");
    } else {
        puts("\"BUILTIN\\Administrators\",\"Alias\",\"S-1-5-32-544\",\"Group used for deny only\"");
    }
    puts("\"BUILTIN\\Users\",\"Alias\",\"S-1-5-32-545\",\"Mandatory group, Enabled by default, Enabled group\"");
    printf("\"Mandatory Label\\%s Mandatory Level\",\"Label\",\"S-1-16-%ld\",\"\"\n", levelName(rid), rid);
    return 0;
}
