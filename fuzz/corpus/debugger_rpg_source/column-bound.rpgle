000100ctl-opt main(Entry);
000200*comment
000300dcl-proc entry;
000400dcl-pi entry;
000500 total zoned(5) const;
000600 x = 'open
000700  literal';
000800end-pi;
000900end-proc;
