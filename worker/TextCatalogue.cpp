/*
 * Holds two constant tables of UTF-8 texts, Russian and English, and hands them out by language
 * number. TextsOf maps 0 and 1 to a table and any other number to null. StatusMessage and
 * PatchText both go through TextsOf, so an unknown language yields no text and the caller keeps
 * what it already shows. TextsOrEnglish instead falls back to English, for texts that must always
 * appear. PatchText is the only function here that copies a text into a std::string; the others
 * return views into the static tables.
 */
#include "TextCatalogue.h"

namespace kestrune {

namespace {

// clang-format off
constexpr LanguageTexts kRussian{
    {
        "Updater готов к работе.",
        "Проверка успешно завершена!",
        "Произошла ошибка, попробуйте позже.",
        "Идет проверка файлов, пожалуйста подождите.",
        "Все файлы успешно обновлены, приятной игры!",
        "Отмена",
        "Вы отменили выполнение обновлений.",
        "Клиент не нуждается в обновлении.",
        "Ошибка, пожайлуйста попробуйте позже!",
        "Обновляю",
        "Проверка версии программы...",
        "Произошла ошибка обновления программы.",
        "Дождитесь обновления программы!",
        "Сейчас программа перезагрузится.",
    },
    "Идет проверка файлов, пожалуйста подождите...",
    "Скачиваю ",
    "Извлекается : ",
    "Отмена",
    "Ошибка, пожайлуйста попробуйте позже! #10",
    "Код ошибки #042, нет возможности обновить патч!\r\n\r\n"
    "Сообщите в техническую поддержку, вашего проекта.",
    "Отмена обновления, подождите...",
    {" из ", {"КБ", "МБ", "ГБ"}, "/с", ','},
    "Открыть папку журнала",
    "Сервер занят, повтор через ",
    " с",
    "Недостаточно места на диске для обновления. Нужно: ",
    "Обновление не установлено: закройте игру и попробуйте снова. Файл занят: ",
};

// Aggregate initialisation is positional, so these entries must follow the field order of
// LanguageTexts exactly, as kRussian does. The transfer words here give '.' as the decimal point,
// where the Russian table gives ','.
constexpr LanguageTexts kEnglish{
    {
        "Updater is ready to work.",
        "Checking successfully completed!",
        "An error occurred, try again later.",
        "Scan of files, please wait.",
        "All files were successfully updated!",
        "Cancel",
        "You canceled Updates.",
        "Your patch is up to date.",
        "Error, please try late again!",
        "Updating",
        "Checking program version...",
        "An error occurred while trying to update.",
        "Wait for the software update!",
        "The program restart now.",
    },
    "Scan of files, please wait...",
    "Download ",
    "Extract : ",
    "Cancel",
    "Error, please try late again",
    "The error code #042, isnt present an opportunity to update the client!\r\n\r\n"
    "Report in technical support, your project.",
    "Cancelling the update, please wait...",
    {" of ", {"kB", "MB", "GB"}, "/s", '.'},
    "Open the log folder",
    "The server is busy, trying again in ",
    " s",
    "Not enough disk space for the update. Needed: ",
    "The update is not installed: close the game and try again. File in use: ",
};
// clang-format on

}  // namespace

const LanguageTexts& TextsOrEnglish(std::int32_t language) {
  // Every language other than 0, including 1 and negative numbers, gets English here, unlike
  // TextsOf.
  return language == 0 ? kRussian : kEnglish;
}

const LanguageTexts* TextsOf(std::int32_t language) {
  if (language == 0) return &kRussian;
  if (language == 1) return &kEnglish;
  return nullptr;
}

std::optional<std::string_view> StatusMessage(std::int32_t language, std::int32_t code) {
  const LanguageTexts* texts = TextsOf(language);
  // The bound comes from the array size, 14, so msgNone (-1) or a code of 14 and above returns
  // nothing instead of reading past the table.
  if (!texts || code < 0 || code >= static_cast<std::int32_t>(texts->status.size())) {
    return std::nullopt;
  }
  return texts->status[static_cast<std::size_t>(code)];
}

std::optional<std::string> PatchText(std::int32_t language, PatchMessage message) {
  const LanguageTexts* texts = TextsOf(language);
  if (!texts) return std::nullopt;
  // Only nine fields are reachable here; cancelling, openRecordFolder, seconds and the transfer
  // words are read straight from the table by other code.
  switch (message) {
    case PatchMessage::Scan:
      return std::string(texts->scan);
    case PatchMessage::Download:
      return std::string(texts->download);
    case PatchMessage::Extract:
      return std::string(texts->extract);
    case PatchMessage::Cancel:
      return std::string(texts->cancel);
    case PatchMessage::TailError:
      return std::string(texts->tailError);
    case PatchMessage::PatchListError:
      return std::string(texts->patchListError);
    case PatchMessage::Waiting:
      return std::string(texts->waiting);
    case PatchMessage::NoSpace:
      return std::string(texts->noSpace);
    case PatchMessage::InUse:
      return std::string(texts->inUse);
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return std::nullopt;
}

}  // namespace kestrune
