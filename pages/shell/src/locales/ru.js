// General texts (ru); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "О «{{label}}»"
  },
  "shell": {
    "language": "Язык"
  },
  "settings": {
    "section": {
      "about": "О Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Установка Quillmar на сервер",
      "summary": "Используйте установщик и инструкции по подключению, которые входят в эту версию Quillmar Desktop. В этой версии нет облачного сервиса и команды, устанавливающей сервер за один шаг."
    }
  }
};
