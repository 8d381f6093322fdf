'use strict';
// The package under test: this folder's parent, or the installed copy that
// CONTEXT_GOVERNOR_PACKAGE names (CI installs the package into a fresh
// project and runs these tests against it).
module.exports = require(process.env.CONTEXT_GOVERNOR_PACKAGE || '..');
