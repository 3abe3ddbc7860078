# cmake -DLIBRARY=<path> -P check_exports.cmake
# Fails unless nm lists a sample of the engine's functions as defined, unmangled text symbols.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(expected init release register_sync_callbacks do_sync_protocol free_Sync_event
    config_passphrase encrypt_message decrypt_message mime_encode_message mime_decode_message
    new_message message_dup free_message identity_dup new_identity_list stringlist_add
    bloblist_add new_string Tavo_free timegm_with_gmtoff import_key_with_fpr_return get_trustwords
    get_binary_path per_user_directory group_create PER_to_XER_Sync_msg color_from_rating
    tavo_test_reset tavo_test_call_log tavo_test_force_status tavo_test_attach_backend
    tavo_test_live tavo_test_set_openpgp tavo_test_set_backend_path)
set(missing "")
foreach(name IN LISTS expected)
  if(NOT symbols MATCHES "[0-9a-f]+ T ${name}\n")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported as unmangled functions: ${missing}")
endif()
list(LENGTH expected count)
message(STATUS "${count} functions exported unmangled")
