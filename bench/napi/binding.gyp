{
  # The two forms of the read path that bench/napi.js sets side by side,
  # built with the flags of the add-on's own build.
  'target_defaults': {
    'cflags_cc': [ '-Wall', '-Wextra', '-Wno-unused-parameter', '-Wno-cast-function-type', '-Werror' ],
  },
  'targets': [
    { 'target_name': 'v8_forms', 'sources': [ 'v8_forms.cc' ] },
    { 'target_name': 'napi_forms', 'sources': [ 'napi_forms.cc' ] },
  ],
}
