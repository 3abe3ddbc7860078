# Checks the shared library's dynamic symbols and soname.
#   cmake -DLIB=<path> -DCHECK=exports|soname -P check_library_symbols.cmake
if(CHECK STREQUAL "exports")
  execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
    list(APPEND found ${name})
  endforeach()
  list(SORT found)
  set(expected
    _pgp_generate_keypair bz_internal_error pgp_binary pgp_cipher_suite_is_supported
    pgp_config_cipher_suite pgp_contains_priv_key pgp_decrypt_and_verify pgp_delete_keypair
    pgp_encrypt_and_sign pgp_encrypt_only pgp_export_keydata pgp_find_keys pgp_find_private_keys
    pgp_generate_keypair pgp_get_key_rating pgp_import_keydata pgp_init_ pgp_key_created
    pgp_key_expired pgp_key_revoked pgp_list_keyinfo pgp_random pgp_recv_key pgp_release
    pgp_renew_key pgp_revoke_key pgp_send_key pgp_sign_only pgp_verify_text)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
  endif()
elseif(CHECK STREQUAL "soname")
  execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\\(SONAME\\)[ ]+Library soname: \\[libtavo_pgp_backend\\.so\\]")
    message(FATAL_ERROR "soname is not libtavo_pgp_backend.so:\n${out}")
  endif()
else()
  message(FATAL_ERROR "CHECK must be exports or soname")
endif()
