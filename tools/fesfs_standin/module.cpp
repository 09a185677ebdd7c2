// The loadable module is the static library whole (linked as a whole archive): this file only
// gives the MODULE target a source of its own.
