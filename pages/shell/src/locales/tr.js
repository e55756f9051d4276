// General texts (tr); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "“{{label}}” hakkında"
  },
  "shell": {
    "language": "Dil"
  },
  "settings": {
    "section": {
      "about": "Quillmar hakkında"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Quillmar’ı bir sunucuya kur",
      "summary": "Quillmar Desktop’ın bu sürümüyle gelen yükleyiciyi ve bağlantı talimatlarını kullan. Bu sürümde barındırılan bir bulut hizmeti ya da sunucuyu tek adımda kuran bir komut yok."
    }
  }
};
