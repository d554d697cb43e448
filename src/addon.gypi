# What every add-on target of binding.gyp is built from besides its own glue:
# the search, the platform layer of the OS, and a sanitizer build's flags.
# Each target includes it; paths are relative to this file.
{
  'sources': [ 'search/emulator_discovery.cc' ],
  'include_dirs': [ '.' ],
  'conditions': [
    [ 'OS=="win"', { 'sources': [ 'platform/process_win.cc' ] } ],
    [ 'OS=="linux"', {
      'sources': [ 'platform/process_linux.cc', 'platform/object_mapping_linux.cc', 'platform/errors_linux.cc' ],
      'libraries': [ '-ldl' ],
    }],
    [ 'sanitize!=""', {
      'product_name': '<(_target_name)-sanitize-<(sanitize)',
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
}
