// General texts (zh-Hans); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "关于“{{label}}”"
  },
  "shell": {
    "language": "语言"
  },
  "settings": {
    "section": {
      "about": "关于 Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "在服务器上安装 Quillmar",
      "summary": "请使用当前 Quillmar Desktop 版本提供的安装包和连接说明。此版本未提供托管云服务或一键服务器安装命令。"
    }
  }
};
