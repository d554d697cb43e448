{
  'includes': [ 'warnings.gypi' ],
  'variables': {
    # The project's own builds (tests, CI, demo, bench: scripts/build.js)
    # turn this on, and werror (warnings.gypi). A user's install leaves them
    # off: it builds the add-on alone, and a warning that a newer compiler or
    # Node header brings must not fail it.
    'standin%': 'false',
    # A sanitizer build of the add-on (scripts/build.js --sanitize=MODE, for
    # tools/sanitize.sh): '' for none, 'address' (AddressSanitizer with
    # UndefinedBehaviorSanitizer and LeakSanitizer) or 'thread'. It is
    # build/Release/quellor-sanitize-MODE.node (and quellor_tracker-...),
    # beside the ordinary quellor.node that the command and the package's
    # tests load.
    'sanitize%': '',
  },
  'target_defaults': {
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
      'includes': [ 'src/addon.gypi' ],
      'sources': [ 'src/binding/quellor.cc' ],
    },
    {
      'target_name': 'quellor_tracker',
      # quellor/tracker (lib/tracker.js): the same search and platform layer
      # with a glue file of its own, so that its attachment is its own and
      # quellor.node's three functions are left as they are.
      'includes': [ 'src/addon.gypi' ],
      'sources': [ 'src/binding/tracker.cc', 'src/binding/scan.cc', 'src/binding/pointer_scan.cc' ],
    },
  ],
  'conditions': [
    [ 'standin=="true"', {
      'targets': [
        {
          # The stand-in emulator that the tests, the demo and the benchmark
          # attach to, a test program with a gyp file of its own. Neither is
          # in the package.
          'target_name': 'test_programs',
          'type': 'none',
          'dependencies': [ 'test/standin/standin.gyp:standin' ],
        },
      ],
    }],
  ],
}
