**free
/IF DEFINED(X)
ctl-opt main(E);
/ENDIF
dcl-proc e;
end-proc;
