// Included first in every file of the Windows build of the add-ons. clang in
// MSVC mode has __declspec as a keyword, not a macro, so mingw-w64's
// _mingw.h leaves __MINGW_IMPORT undefined, which <time.h> then uses.
#include <_mingw.h>
#ifndef __MINGW_IMPORT
#define __MINGW_IMPORT extern __declspec(dllimport)
#endif
