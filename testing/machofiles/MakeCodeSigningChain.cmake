# Makes a code-signing chain for the CMS-signed fixtures: a root authority, an intermediate and
# a leaf with the code-signing purpose, each with an EC key.
#   cmake -DOUT=<folder> -P MakeCodeSigningChain.cmake
file(MAKE_DIRECTORY ${OUT})
set(curve -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650)

function(run)
  execute_process(COMMAND openssl ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error
    OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

run(req -x509 ${curve} -keyout ${OUT}/root.key -out ${OUT}/root.pem
  -subj "/CN=Velmora Test Code Signing Root"
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
run(req -x509 ${curve} -CA ${OUT}/root.pem -CAkey ${OUT}/root.key
  -keyout ${OUT}/intermediate.key -out ${OUT}/intermediate.pem
  -subj "/CN=Velmora Test Code Signing Intermediate"
  -addext basicConstraints=critical,CA:TRUE,pathlen:0
  -addext keyUsage=critical,keyCertSign,cRLSign)
run(req -x509 ${curve} -CA ${OUT}/intermediate.pem -CAkey ${OUT}/intermediate.key
  -keyout ${OUT}/leaf.key -out ${OUT}/leaf.pem
  -subj "/CN=Velmora Test Developer/OU=VELMORATST"
  -addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature
  -addext extendedKeyUsage=critical,codeSigning)
file(READ ${OUT}/intermediate.pem intermediate)
file(READ ${OUT}/root.pem root)
file(WRITE ${OUT}/chain.pem "${intermediate}${root}")
