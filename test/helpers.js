'use strict';
// The toolkit, for the test files that still import it from here.
module.exports = require('../tools/processes');
