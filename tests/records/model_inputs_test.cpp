// The `input` arguments of model_settings_save and model_settings_list_models.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/model_inputs.h"
#include "test_support.h"

namespace qm::records {
namespace {


// Checks how the `input` argument of two commands is turned into structs, and the exact refusal
// text when it cannot be. Each table row holds a JSON payload with either the expected struct or
// the refusal, and testing::expect_arg_cases runs the table against model_input_arg or
// list_models_input_arg. The prefix common to a command's refusals is passed separately, so rows
// hold just the part after it. Structs may arrive as objects or as positional arrays, and the
// tables cover both forms.
const std::string save_prefix = "invalid args `input` for command `model_settings_save`: ";

struct SaveCase {
    std::string payload;
    // Empty when the payload must be refused; the refusal then carries the expected text.
    std::optional<ModelInput> expected;
    std::string refusal;  // after save_prefix
};

// Fixes the URL, the empty key and the false flag, so the rows vary just the credential and the
// models. A payload has to use the same URL to match.
ServiceInput service(std::optional<std::string> credential, std::vector<ServiceModelInput> models) {
    return ServiceInput{"https://api.one/v1", "", false, std::move(credential), std::move(models)};
}

TEST(ModelInputArg, ReadsAndRefuses) {
    // Leaves out credentialProfileId, which must read the same as an explicit null: no credential.
    const std::string svc = "{\"baseUrl\":\"https://api.one/v1\",\"apiKey\":\"\",\"clearKey\":false,\"models\":[]}";
    // A null or absent list stays an empty optional, while [] becomes an engaged, empty vector;
    // the first three rows keep the two apart. Object members are visited in byte order of their
    // keys, so with services 5 and defaultId 7 the refusal names 7, since "defaultId" sorts before
    // "services". A wrong type is reported ahead of a missing field: services 5 alone is refused
    // for the 5, not for the absent defaultId. Arrays are read by position, so [["x"],null] fails
    // on "x" before its short length is noticed.
    const SaveCase cases[] = {
        {"{\"input\":{\"defaultId\":\"a\"}}", ModelInput{{}, {}, "a"}, ""},
        {"{\"input\":{\"services\":null,\"profiles\":null,\"defaultId\":\"a\"}}", ModelInput{{}, {}, "a"}, ""},
        {"{\"input\":{\"services\":[],\"defaultId\":\"a\",\"usage\":1}}", ModelInput{std::vector<ServiceInput>{}, {}, "a"},
         ""},
        {"{\"input\":[null,null,\"a\"]}", ModelInput{{}, {}, "a"}, ""},
        {"{\"input\":{\"services\":[" + svc + "],\"defaultId\":\"a\"}}",
         ModelInput{std::vector{service({}, {})}, {}, "a"}, ""},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"https://api.one/v1\",\"apiKey\":\"\",\"clearKey\":false,"
         "\"credentialProfileId\":null,\"models\":[{\"id\":\"p1\",\"model\":\"m\"},[\"p2\",\"n\"]]}],\"defaultId\":\"p1\"}}",
         ModelInput{std::vector{service({}, {{"p1", "m"}, {"p2", "n"}})}, {}, "p1"}, ""},
        {"{\"input\":{\"services\":[[\"https://api.one/v1\",\"\",false,null,[]]],\"defaultId\":\"a\"}}",
         ModelInput{std::vector{service({}, {})}, {}, "a"}, ""},
        {"{\"input\":{\"services\":[[\"https://api.one/v1\",\"\",false,\"s\",[]]],\"defaultId\":\"a\"}}",
         ModelInput{std::vector{service("s", {})}, {}, "a"}, ""},
        {"{\"input\":{\"profiles\":[[\"id\",\"url\",\"model\",\"key\",true]],\"defaultId\":\"id\"}}",
         ModelInput{{}, std::vector<ProfileInput>{{"id", "url", "model", "key", true}}, "id"}, ""},
        {"{\"input\":{}}", {}, "missing field `defaultId`"},
        {"{\"input\":{\"DefaultId\":\"a\",\"defaultid\":\"a\"}}", {}, "missing field `defaultId`"},
        {"{\"input\":null}", {}, "invalid type: null, expected struct ModelInput"},
        {"{\"input\":{\"services\":5,\"defaultId\":7}}", {}, "invalid type: integer `7`, expected a string"},
        {"{\"input\":{\"services\":5}}", {}, "invalid type: integer `5`, expected a sequence"},
        {"{\"input\":[null,null]}", {}, "invalid length 2, expected struct ModelInput with 3 elements"},
        {"{\"input\":[null,null,\"a\",null]}", {}, "invalid length 4, expected fewer elements in array"},
        {"{\"input\":[[\"x\"],null]}", {}, "invalid type: string \"x\", expected struct ServiceInput"},
        {"{\"input\":{\"services\":[\"x\"],\"defaultId\":\"a\"}}", {},
         "invalid type: string \"x\", expected struct ServiceInput"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":false,\"credentialProfileId\":3,"
         "\"models\":[]}],\"defaultId\":\"a\"}}",
         {}, "invalid type: integer `3`, expected a string"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":false,\"models\":null}],"
         "\"defaultId\":\"a\"}}",
         {}, "invalid type: null, expected a sequence"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":0,\"models\":[]}],\"defaultId\":\"a\"}}",
         {}, "invalid type: integer `0`, expected a boolean"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":\"false\",\"models\":[]}],"
         "\"defaultId\":\"a\"}}",
         {}, "invalid type: string \"false\", expected a boolean"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":false,\"models\":[5]}],"
         "\"defaultId\":\"a\"}}",
         {}, "invalid type: integer `5`, expected struct ServiceModelInput"},
        {"{\"input\":{\"services\":[{\"models\":[]}],\"defaultId\":\"a\"}}", {}, "missing field `baseUrl`"},
        {"{\"input\":{\"services\":[{\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":false,\"models\":[{\"id\":\"x\"}]}],"
         "\"defaultId\":\"a\"}}",
         {}, "missing field `model`"},
        {"{\"input\":{\"services\":[[\"u\",\"\",false,null]],\"defaultId\":\"a\"}}", {},
         "invalid length 4, expected struct ServiceInput with 5 elements"},
        {"{\"input\":{\"services\":[[\"u\",\"\",false,null,[],1]],\"defaultId\":\"a\"}}", {},
         "invalid length 6, expected fewer elements in array"},
        {"{\"input\":{\"profiles\":[[\"id\",\"url\",\"model\",\"key\"]],\"defaultId\":\"a\"}}", {},
         "invalid length 4, expected struct ProfileInput with 5 elements"},
        {"{}", {}, "command model_settings_save missing required key input"},
    };
    // The prefix is joined to each refusal, including those for a missing `input` key, so the full
    // message names the command twice in that case.
    testing::expect_arg_cases(model_input_arg, save_prefix, cases);
}

// Same shape as SaveCase, but for the flat Input struct, which has no nested lists.
struct ListCase {
    std::string payload;
    std::optional<Input> expected;
    // The text after the prefix given to expect_arg_cases below; empty for rows that must succeed.
    std::string refusal;
};

TEST(ListModelsInputArg, ReadsAndRefuses) {
    // The four fields are required in either form: an object lacking clearKey is refused by field
    // name, and an array of three by its length. With {} the first field in struct order, `id`, is
    // the one named. The `<bytes>` row expects a refusal about the payload kind rather than a JSON
    // type error.
    const ListCase cases[] = {
        {"{\"input\":{\"id\":\"p\",\"baseUrl\":\"u\",\"apiKey\":\"\",\"clearKey\":true}}", Input{"p", "u", "", true}, ""},
        {"{\"input\":[\"p\",\"u\",\"k\",false]}", Input{"p", "u", "k", false}, ""},
        {"{\"input\":{}}", {}, "missing field `id`"},
        {"{\"input\":{\"id\":\"p\",\"baseUrl\":\"u\",\"apiKey\":\"\"}}", {}, "missing field `clearKey`"},
        {"{\"input\":[\"p\",\"u\",\"k\"]}", {}, "invalid length 3, expected struct Input with 4 elements"},
        {"{\"input\":\"p\"}", {}, "invalid type: string \"p\", expected struct Input"},
        {"<bytes>", {},
         "command model_settings_list_models expected a value for key input but the IPC call used a bytes payload"},
    };
    // This command has its own prefix, so a refusal that named model_settings_save would fail
    // here.
    testing::expect_arg_cases(list_models_input_arg, "invalid args `input` for command `model_settings_list_models`: ",
                              cases);
}

}  // namespace
}  // namespace qm::records
