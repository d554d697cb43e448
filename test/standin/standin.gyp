# The stand-in emulator, build/Release/Dolphin.exe: built beside the add-on
# when binding.gyp's standin variable is on (scripts/build.js turns it on for
# the project's own builds).
{
  'includes': [ '../../warnings.gypi' ],
  'targets': [
    {
      'target_name': 'standin',
      'type': 'executable',
      'product_name': 'Dolphin',
      'product_extension': 'exe',
      'win_delay_load_hook': 'false',
      'sources': [ 'standin.cc' ],
      # Its headers are named from test/ ("standin/memory.h").
      'include_dirs': [ '..' ],
      'conditions': [
        [ 'OS=="win"', {
          'defines': [ 'WIN32_LEAN_AND_MEAN', 'NOMINMAX', '_WIN32_WINNT=0x0601' ],
          'sources': [ 'memory_win.cc' ],
        }],
        # flip-fifo's thread.
        [ 'OS=="linux"', {
          'sources': [ 'memory_linux.cc' ],
          'cflags': [ '-pthread' ],
          'ldflags': [ '-pthread' ],
        }],
      ],
    },
  ],
}
