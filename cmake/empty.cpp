// Gives a target with no other sources something to compile.
