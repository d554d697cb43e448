{
  'includes': [ 'warnings.gypi' ],
  'variables': {
    # The project's own builds (tests, CI, demo, bench: scripts/build.js)
    # turn this on, and werror (warnings.gypi). A user's install leaves them
    # off: it builds the add-on alone, and a warning that a newer compiler or
    # Node header brings must not fail it.
    'standin%': 'false',
    # A sanitizer build of the add-on (scripts/build.js --sanitize=MODE, for
    # scripts/sanitize.sh): '' for none, 'address' (AddressSanitizer with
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
      'sources': [ 'src/binding/quellor.cc', 'src/search/emulator_discovery.cc' ],
      'include_dirs': [ 'src' ],
      'conditions': [
        [ 'OS=="win"', { 'sources': [ 'src/platform/process_win.cc' ] } ],
        [ 'OS=="linux"', {
          'sources': [ 'src/platform/process_linux.cc', 'src/platform/object_mapping_linux.cc' ],
          'libraries': [ '-ldl' ],
        }],
        [ 'sanitize!=""', {
          'product_name': 'quellor-sanitize-<(sanitize)',
          # -O1 after the configuration's -O3: reports whose stacks match the
          # source.
          'cflags_cc': [ '-O1', '-g', '-fno-omit-frame-pointer' ],
        }],
        [ 'sanitize=="address"', {
          # Every report is an error that ends the process: nothing recovers.
          'cflags_cc': [ '-fsanitize=address,undefined,float-cast-overflow', '-fno-sanitize-recover=all' ],
          'ldflags': [ '-fsanitize=address,undefined,float-cast-overflow' ],
        }],
        [ 'sanitize=="thread"', {
          'cflags_cc': [ '-fsanitize=thread' ],
          'ldflags': [ '-fsanitize=thread' ],
        }],
      ],
    },
    {
      'target_name': 'quellor_tracker',
      # quellor/tracker (lib/tracker.js): the same search and platform layer
      # with a glue file of its own, so that its attachment is its own and
      # quellor.node's three functions are left as they are.
      'sources': [ 'src/binding/tracker.cc', 'src/binding/scan.cc', 'src/search/emulator_discovery.cc' ],
      'include_dirs': [ 'src' ],
      'conditions': [
        [ 'OS=="win"', { 'sources': [ 'src/platform/process_win.cc' ] } ],
        [ 'OS=="linux"', {
          'sources': [ 'src/platform/process_linux.cc', 'src/platform/object_mapping_linux.cc' ],
          'libraries': [ '-ldl' ],
        }],
        [ 'sanitize!=""', {
          'product_name': 'quellor_tracker-sanitize-<(sanitize)',
          'cflags_cc': [ '-O1', '-g', '-fno-omit-frame-pointer' ],
        }],
        [ 'sanitize=="address"', {
          'cflags_cc': [ '-fsanitize=address,undefined,float-cast-overflow', '-fno-sanitize-recover=all' ],
          'ldflags': [ '-fsanitize=address,undefined,float-cast-overflow' ],
        }],
        [ 'sanitize=="thread"', {
          'cflags_cc': [ '-fsanitize=thread' ],
          'ldflags': [ '-fsanitize=thread' ],
        }],
      ],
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
