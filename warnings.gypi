# The project's warning flags, for every add-on built from this tree: the
# add-on (binding.gyp) and the benchmark's forms of its read path
# (bench/napi/binding.gyp). werror turns warnings into errors: the project's
# own builds set it, a user's install does not.
{
  'variables': {
    'werror%': 'false',
  },
  'target_defaults': {
    # Node's common.gypi builds with -Wall -Wextra -Wno-unused-parameter (its
    # headers have unused parameters); -Wextra here comes later on the
    # command line, so the exception must follow it again. Node's
    # NODE_MODULE_INIT casts its initializer to the registration's type.
    # The GoogleTest programs and the benchmark's floor program include no
    # Node header and build with -Wall -Wextra -Werror, needing neither
    # exception.
    'cflags_cc': [ '-Wall', '-Wextra', '-Wno-unused-parameter', '-Wno-cast-function-type' ],
    'msvs_settings': {
      'VCCLCompilerTool': {
        'WarningLevel': 4,
        # The counterparts of the -Wno-unused-parameter that Node builds with,
        # and of what its own headers trip at /W4.
        'DisableSpecificWarnings': [ '4100', '4127', '4201', '4324' ],
      },
    },
    'conditions': [
      [ 'werror=="true"', {
        'cflags_cc': [ '-Werror' ],
        'msvs_settings': { 'VCCLCompilerTool': { 'WarnAsError': 'true' } },
      }],
    ],
  },
}
