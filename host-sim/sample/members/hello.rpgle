**free
ctl-opt dftactgrp(*no);

dcl-s greeting varchar(50) inz('Hello from ZID i');

dsply greeting;
*inlr = *on;
return;
