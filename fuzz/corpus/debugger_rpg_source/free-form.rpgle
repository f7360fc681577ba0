**FREE
ctl-opt main(Entry);
dcl-proc ENTRY;
  dcl-pi *N;
    name char(10) const ccsid(37);
    n int(10) value;
    p packed(7:2) const;
    s varchar(100:4) const ccsid(*utf8);
    a char(5) dim(3);
  end-pi;
end-proc;
