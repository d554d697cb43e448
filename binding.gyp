{
  'target_defaults': {
    'cflags_cc': [ '-Wall', '-Wextra', '-Wno-unused-parameter', '-Wno-cast-function-type', '-Werror' ],
    'msvs_settings': {
      'VCCLCompilerTool': {
        'WarningLevel': 4,
        'WarnAsError': 'true',
        # The counterparts of the -Wno-unused-parameter that Node builds with,
        # and of what its own headers trip at /W4.
        'DisableSpecificWarnings': [ '4100', '4127', '4201', '4324' ],
      },
    },
    'conditions': [
      [ 'OS=="win"', {
        'defines': [ 'WIN32_LEAN_AND_MEAN', 'NOMINMAX', '_WIN32_WINNT=0x0601' ],
        'libraries': [ '-lpsapi.lib' ],
      }],
    ],
  },
  'targets': [
    {
      'target_name': 'quellor',
      'sources': [ 'quellor.cc', 'emulator_discovery.cc' ],
      'include_dirs': [ '.' ],
      'conditions': [
        [ 'OS=="win"', { 'sources': [ 'platform/process_win.cc' ] } ],
        [ 'OS=="linux"', {
          'sources': [ 'platform/process_linux.cc' ],
          'libraries': [ '-ldl' ],
        }],
      ],
    },
    {
      # The stand-in emulator that the tests and the demo attach to.
      'target_name': 'standin',
      'type': 'executable',
      'product_name': 'Dolphin',
      'product_extension': 'exe',
      'win_delay_load_hook': 'false',
      'sources': [ 'standin/standin.cc' ],
      'include_dirs': [ '.' ],
      'conditions': [
        [ 'OS=="win"', { 'sources': [ 'standin/memory_win.cc' ] } ],
        [ 'OS=="linux"', { 'sources': [ 'standin/memory_linux.cc' ] } ],
      ],
    },
  ],
}
