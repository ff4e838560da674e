/*
 * Supplies nine rows that bind text members to an `OptionTexts`, for a reader to put before the
 * rest of its own. The record must outlive the rows.
 */
#include "worker/types/option_texts.h"

namespace brackwen::worker {

std::vector<json::Field> option_text_fields(OptionTexts& o) {
  return {
      json::defaulted_text_field("id", o.id),
      json::defaulted_text_field("name", o.name),
      json::defaulted_text_field("description", o.description),
      json::defaulted_text_field("repo", o.repo),
      json::defaulted_text_field("baseline", o.baseline),
      json::defaulted_text_field("connectionId", o.connection_id),
      json::defaulted_text_field("topicId", o.topic_id),
      json::defaulted_text_field("deviceId", o.device_id),
      json::defaulted_text_field("credentialFile", o.credential_file),
  };
}

}  // namespace brackwen::worker
