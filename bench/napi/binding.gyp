{
  # The two forms of the read path that bench/napi.js sets side by side,
  # built with the add-on's own warning flags, warnings as errors.
  'includes': [ '../../warnings.gypi' ],
  'variables': { 'werror': 'true' },
  'targets': [
    { 'target_name': 'v8_forms', 'sources': [ 'v8_forms.cc' ], 'include_dirs': [ '../../src' ] },
    { 'target_name': 'napi_forms', 'sources': [ 'napi_forms.cc' ] },
  ],
}
