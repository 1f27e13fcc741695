// The exe's load-configuration directory. Its DependentLoadFlags tell the
// loader to resolve every DLL the exe depends on from System32 alone, never
// from the exe's own folder (where a portable installation lets the user,
// and any program the user runs, put files).
//
// GNU ld links this symbol but leaves the load-config entry of the PE data
// directory empty; cmake/pe-load-config.py points the entry at it after the
// link.
#include <windows.h>

extern "C" __attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    /*Size=*/sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    /*TimeDateStamp=*/0,
    /*MajorVersion=*/0,
    /*MinorVersion=*/0,
    /*GlobalFlagsClear=*/0,
    /*GlobalFlagsSet=*/0,
    /*CriticalSectionDefaultTimeout=*/0,
    /*DeCommitFreeBlockThreshold=*/0,
    /*DeCommitTotalFreeThreshold=*/0,
    /*LockPrefixTable=*/0,
    /*MaximumAllocationSize=*/0,
    /*VirtualMemoryThreshold=*/0,
    /*ProcessAffinityMask=*/0,
    /*ProcessHeapFlags=*/0,
    /*CSDVersion=*/0,
    /*DependentLoadFlags (MinGW: Reserved1)=*/LOAD_LIBRARY_SEARCH_SYSTEM32,
};
