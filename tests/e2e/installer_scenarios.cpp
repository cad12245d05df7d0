#include "installer_scenarios.h"

std::string caption_for(const archive_contents& contents)
{
    return contents.product_name + " installation";
}

expected_box current_drive_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    return {DRIVE_QUESTION, caption_for(contents),
            "Install " + contents.product_name + " in current drive " + drive + ": ?\n", answer};
}

expected_box other_drive_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    return {DRIVE_QUESTION, caption_for(contents), "Install " + contents.product_name + " in drive " + drive + ": ?\n",
            answer};
}

expected_box confirmation_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    const std::string target = std::string(1, drive) + ":" + contents.target_directory;
    const std::string recreate_line =
        has_recreate_directory(contents.recreate_flag)
            ? "\n* Remove and create  \"" + std::string(1, drive) + ":" + contents.recreate_directory + "\""
            : "";
    return {CONFIRMATION, caption_for(contents),
            "Be sure that " + contents.product_name + " is not running. This procedure will :\n\n" +
                "* Remove contains of  \"" + target + "\"\n* Install software in     \"" + target + "\"" +
                recreate_line + "\n\nDo you want to continue ?",
            answer};
}

expected_box corrupted_box()
{
    return {ERROR_NOTICE, "", "Sorry but this file is corrupted", "ok"};
}

expected_box removal_error(const archive_contents& contents, char drive, const std::string& path,
                           const std::string& answer)
{
    return {REMOVAL_ERROR, caption_for(contents), "CANNOT REMOVE FILE  " + std::string(1, drive) + ":" + path + "\n",
            answer};
}

std::string success_text(const archive_contents& contents)
{
    return contents.product_name + " has been successfully installed. You can now close this window.";
}

archive_record record(const std::string& name, const std::string& data)
{
    archive_record file;
    file.name = name;
    file.data = data;
    return file;
}

archive_contents example_product()
{
    archive_contents contents;
    contents.product_name = "Example";
    contents.target_directory = "\\Product";
    contents.records = {record("\\Product\\bin\\example.exe", "new program"),
                        record("\\Product\\readme.txt", "new readme")};
    return contents;
}

archive_contents ansi_product()
{
    archive_contents contents;
    contents.product_name = "Caf\xe9";
    contents.target_directory = "\\Caf\xe9";
    contents.recreate_flag = 1;
    contents.recreate_directory =
        "\\Caf\xe9\\Donn\xe9"
        "es";
    contents.records = {record("\\Caf\xe9\\menu \xe0 la carte.txt", "cr\xe8me")};
    return contents;
}
