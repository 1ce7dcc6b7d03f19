// The loadable module is BrumeDriverCore taken whole (the factory, the interface table and the Brume_*
// entry points live there, beside the code they forward to); the version script decides what it exports.
