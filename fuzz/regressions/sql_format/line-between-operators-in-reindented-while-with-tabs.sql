BEGIN
WHILE x DO=
 ^END
WHILE
END                                                                                   